/*
 * Reads the update manifest from JSON and compares dotted versions. fromJson gathers five text
 * members through _text and an optional changelog array, then requires a non-empty version, URL
 * and hash, an absolute https URL with a host, and a 64-digit hex hash. It returns an AppError at
 * the first problem. compareVersions reduces each version to three integers with _parseVersion,
 * and isForceUpdateRequired builds on it.
 */
#include "features/update/update_manifest.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <array>
#include <optional>

#include "features/common/json_text.h"

namespace {

// This message covers both a member of the wrong type and an empty required member.
const QString _invalidManifest = QStringLiteral("Auto-update manifest is invalid.");

// A text member: absent or null gives "", another type is an error of the whole manifest.
std::optional<QString> _text(const QJsonObject& json, const char* key) {
    const QJsonValue v = json.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) return QString();
    if (!v.isString()) return std::nullopt;
    // The value is trimmed, so a member of only spaces counts as empty in the later checks.
    return v.toString().trimmed();
}

std::array<qint64, 3> _parseVersion(const QString& version) {
    // Build metadata is dropped: "1.2.3+45" becomes "1.2.3".
    const QString core = version.section(QLatin1Char('+'), 0, 0);
    const QStringList parts = core.split(QLatin1Char('.'));
    std::array<qint64, 3> out{0, 0, 0};
    // Parts that are missing stay 0, and parts past the third are ignored: "1.2" gives {1, 2, 0}.
    for (int i = 0; i < 3 && i < parts.size(); ++i) {
        QString digits;
        for (const QChar c : parts[i]) {
            if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) digits.append(c);
        }
        bool ok = false;
        const qint64 n = digits.toLongLong(&ok);
        // A part with no digits, or too many digits for qint64, fails the conversion and counts as
        // 0.
        out[static_cast<size_t>(i)] = ok ? n : 0;
    }
    return out;
}

}  // namespace

lk::Expected<UpdateManifest, AppError> UpdateManifest::fromJson(const QJsonObject& json) {
    const auto latest = _text(json, "latest_version");
    const auto url = _text(json, "download_url");
    const auto sha = _text(json, "sha256");
    const auto notes = _text(json, "release_notes_id");
    const auto minVersion = _text(json, "min_version");
    // A member of the wrong type rejects the whole manifest, before any check for emptiness.
    if (!latest || !url || !sha || !notes || !minVersion)
        return lk::unexpected(AppError::format(_invalidManifest));

    QStringList changelog;
    const QJsonValue log = json.value(QLatin1String("changelog"));
    // An absent or null changelog gives an empty list. Entries are turned into text, trimmed, and
    // dropped when they are empty.
    if (!log.isUndefined() && !log.isNull()) {
        if (!log.isArray()) return lk::unexpected(AppError::format(_invalidManifest));
        for (const QJsonValue& entry : log.toArray()) {
            const QString text = jsonValueText(entry).trimmed();
            if (!text.isEmpty()) changelog.append(text);
        }
    }

    // Release notes and the minimum version may be empty; these three may not.
    if (latest->isEmpty() || url->isEmpty() || sha->isEmpty()) {
        return lk::unexpected(AppError::format(_invalidManifest));
    }
    // StrictMode leaves a malformed address invalid, so the checks below refuse it. The scheme
    // test ignores case, so "HTTPS" is accepted.
    const QUrl download(*url, QUrl::StrictMode);
    if (!download.isValid() || download.isRelative() || download.host().isEmpty() ||
        download.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0) {
        return lk::unexpected(AppError::format(QStringLiteral("Download URL must be HTTPS.")));
    }
    // The hash is lower-cased first, so upper-case hex is accepted; exactly 64 hex digits are
    // required.
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    const QString hash = sha->toLower();
    if (!hex.match(hash).hasMatch()) {
        return lk::unexpected(AppError::format(QStringLiteral("Manifest SHA256 is invalid.")));
    }
    return UpdateManifest{*latest, download, hash, *notes, *minVersion, changelog};
}

int compareVersions(const QString& a, const QString& b) {
    const auto va = _parseVersion(a);
    const auto vb = _parseVersion(b);
    for (size_t i = 0; i < 3; ++i) {
        // The first part that differs decides: "1.10.0" against "1.9.5" compares 10 with 9 and
        // returns 1.
        if (va[i] != vb[i]) return va[i] < vb[i] ? -1 : 1;
    }
    return 0;
}

bool isForceUpdateRequired(const QString& ownVersion, const QString& minVersion) {
    // An empty minimum never forces an update. Own "1.2.0" with minimum "1.3" compares as -1, so
    // the update is forced.
    return !minVersion.isEmpty() && compareVersions(ownVersion, minVersion) < 0;
}
