#include "features/usage/format_bytes.h"

#include <cmath>

namespace {

QString _oneDecimal(double value, const char* unit) {
    // Round half up on the tenth; QString::number alone would round a tie to even.
    const double tenths = std::floor(value * 10.0 + 0.5);
    return QString::number(tenths / 10.0, 'f', 1) + QLatin1Char(' ') + QLatin1String(unit);
}

}  // namespace

QString formatBytes(qint64 bytes) {
    constexpr qint64 kib = 1024;
    constexpr qint64 mib = 1024 * 1024;
    constexpr qint64 gib = 1024 * 1024 * 1024;
    if (bytes < kib) return QString::number(bytes) + QStringLiteral(" B");
    const auto n = static_cast<double>(bytes);
    if (bytes < mib) return _oneDecimal(n / kib, "KB");
    if (bytes < gib) return _oneDecimal(n / mib, "MB");
    return _oneDecimal(n / gib, "GB");
}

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
