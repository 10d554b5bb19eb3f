#pragma once

#include <QString>

// A byte count for people: "1023 B", "1.5 KB", "12.0 MB", "1.0 GB" (one decimal, a tie rounds up).
QString formatBytes(qint64 bytes);
