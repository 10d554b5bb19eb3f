#pragma once

#include <QString>

// A byte count for people: "1023 B", "1.5 KB", "12.0 MB", "1.0 GB" (one decimal, a tie rounds up).
QString formatBytes(qint64 bytes);

// As formatBytes, but gigabytes with two decimals (the session cards): "1.50 GB".
QString formatBytesFine(qint64 n);
