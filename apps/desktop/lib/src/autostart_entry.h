#pragma once

#include <QString>

// The folder of the user's login autostart entries (XDG).
QString defaultAutostartDir();

// Writes the login autostart entry at `path` that starts `program`; false when it could not be
// written (whatever was there stays).
bool writeAutostartEntry(const QString& path, const QString& program);
