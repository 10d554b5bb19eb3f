#include "src/autostart_entry.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include "core/env.h"

namespace {

// Quotes a path for the Exec key of a desktop entry, so spaces and the reserved characters
// stay part of the one program argument.
QString desktopExecQuote(const QString& path) {
    QString out = QStringLiteral("\"");
    for (const QChar c : path) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\')) {
            out += QLatin1Char('\\');
        }
        out += c;
    }
    out += QLatin1Char('"');
    // A literal percent sign is written twice in the Exec key.
    return out.replace(QLatin1Char('%'), QStringLiteral("%%"));
}

}  // namespace

QString defaultAutostartDir() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart");
}

bool writeAutostartEntry(const QString& path, const QString& program) {
    // The installed entry's name and icon, so the session's autostart list shows the app as the
    // menus do; the app started from it carries the same desktop id.
    const QString text = QStringLiteral("[Desktop Entry]\nType=Application\nName=Larkspire\nIcon=") +
                         env::desktopFileId() + QStringLiteral("\nExec=") + desktopExecQuote(program) +
                         QStringLiteral("\nX-GNOME-Autostart-enabled=true\n");
    QSaveFile file(path);
    return QDir().mkpath(QFileInfo(path).absolutePath()) && file.open(QIODevice::WriteOnly) &&
           file.write(text.toUtf8()) >= 0 && file.commit();
}
