#include "features/usage/byte_format.h"

namespace {

constexpr qint64 kKiB = 1024;
constexpr qint64 kMiB = 1024 * kKiB;
constexpr qint64 kGiB = 1024 * kMiB;

// n / unit with `decimals` decimals, exact: whole units and the rounded remainder (ties up) in
// integers, so no binary fraction decides a tie. n is never negative here.
QString _fixed(qint64 n, qint64 unit, int decimals) {
    const qint64 scale = decimals == 2 ? 100 : 10;
    qint64 whole = n / unit;
    qint64 frac = ((n % unit) * scale + unit / 2) / unit;
    if (frac == scale) {
        ++whole;
        frac = 0;
    }
    return QString::number(whole) + QLatin1Char('.') + QStringLiteral("%1").arg(frac, decimals, 10, QLatin1Char('0'));
}

QString _format(qint64 n, int gbDecimals) {
    if (n < kKiB) return QString::number(n) + QStringLiteral(" B");
    if (n < kMiB) return _fixed(n, kKiB, 1) + QStringLiteral(" KB");
    if (n < kGiB) return _fixed(n, kMiB, 1) + QStringLiteral(" MB");
    return _fixed(n, kGiB, gbDecimals) + QStringLiteral(" GB");
}

}  // namespace

QString _formatBytes(qint64 n) {
    return _format(n, 1);
}

QString _formatBytesFine(qint64 n) {
    return _format(n, 2);
}
