#include "features/usage/byte_format.h"

QString formatBytesFine(qint64 n) {
    constexpr qint64 gib = 1024 * 1024 * 1024;
    if (n < gib) return formatBytes(n);
    // Whole gigabytes and the rounded hundredths in integers, so a tie rounds up exactly.
    qint64 whole = n / gib;
    qint64 hundredths = ((n % gib) * 100 + gib / 2) / gib;
    if (hundredths == 100) {
        ++whole;
        hundredths = 0;
    }
    return QStringLiteral("%1.%2 GB").arg(whole).arg(hundredths, 2, 10, QLatin1Char('0'));
}
