/*
 * Parses one server entry of the backend's list into a VpnServer and derives the values the UI
 * shows for it. fromJson picks id and name with fallbacks, reads the two optional counts strictly
 * so that a non-number rejects the whole entry, and normalizes tags from either the top level or
 * metadata. loadPercent, countryName and cityName are computed on demand from the stored fields.
 * cityName builds on countryName, which goes through regionName, and cityKey gives the accent-free
 * form used to recognise one city under several spellings.
 */
#include "src/vpn_server.h"

#include <QJsonArray>
#include <QLocale>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>

#include "src/vpn_core.h"

namespace {

// Absent and null both give an empty optional, and any other non-number, such as the text "5",
// fails. A fraction is cut toward zero by the cast, so 12.9 becomes 12.
Result<std::optional<qint64>> _optionalNumber(const QJsonObject& o, const char* name) {
    const QJsonValue v = o.value(QLatin1String(name));
    if (v.isUndefined() || v.isNull()) return std::optional<qint64>();
    if (!v.isDouble()) {
        return failure(AppError::format(QStringLiteral("\"%1\" is not a number").arg(QLatin1String(name))));
    }
    return std::optional<qint64>(static_cast<qint64>(v.toDouble()));
}

// Absent or null gives an empty string. A non-text value comes back in JSON notation through
// jsonText, so a number 7 reads as "7".
QString _optionalText(const QJsonObject& o, const char* name) {
    const QJsonValue v = o.value(QLatin1String(name));
    return v.isUndefined() || v.isNull() ? QString() : jsonText(v);
}

}  // namespace

Result<VpnServer> VpnServer::fromJson(const QJsonObject& o) {
    VpnServer s;
    // A null member counts as missing, so {"name": null} falls through to the next choice.
    const auto has = [&o](const char* k) {
        const QJsonValue v = o.value(QLatin1String(k));
        return !v.isUndefined() && !v.isNull();
    };
    // location_code wins over id when both are present. With neither, id stays empty.
    s.id = has("location_code") ? _optionalText(o, "location_code") : _optionalText(o, "id");
    // The name falls back to location_code, then to the fixed "Server".
    s.name = has("name")            ? _optionalText(o, "name")
             : has("location_code") ? _optionalText(o, "location_code")
                                    : QStringLiteral("Server");
    s.regionCode = _optionalText(o, "region_code");
    s.pingTarget = _optionalText(o, "ping_target");
    // A malformed load or capacity rejects the whole server rather than dropping only that field.
    auto load = _optionalNumber(o, "current_load");
    if (!load) return failure(load.error());
    s.currentLoad = *load;
    auto cap = _optionalNumber(o, "capacity");
    if (!cap) return failure(cap.error());
    s.capacity = *cap;

    // Top-level tags take precedence. metadata.tags is used only when top-level tags is absent or
    // null and metadata is an object.
    QJsonValue tags = o.value(QStringLiteral("tags"));
    if ((tags.isUndefined() || tags.isNull()) && o.value(QStringLiteral("metadata")).isObject()) {
        tags = o.value(QStringLiteral("metadata")).toObject().value(QStringLiteral("tags"));
    }
    if (!tags.isUndefined() && !tags.isNull()) {
        // Each element goes through jsonText, so a numeric tag 4 becomes "4". Entries that are
        // blank after trimming are dropped, and duplicates are kept.
        if (!tags.isArray()) return failure(AppError::format(QStringLiteral("\"tags\" is not a list")));
        for (const QJsonValue& t : tags.toArray()) {
            const QString tag = jsonText(t).trimmed().toLower();
            if (!tag.isEmpty()) s.tags << tag;
        }
    }
    return s;
}

int VpnServer::loadPercent() const {
    // A missing or zero capacity reads as 0%, which avoids a division by zero.
    if (!capacity || *capacity == 0) return 0;
    // A missing load counts as 0. For example, load 37 with capacity 120 gives 30.83, which rounds
    // to 31. The clamp caps an overload, so 150 of 100 shows 100, and a negative load shows 0.
    const double pct = static_cast<double>(currentLoad.value_or(0)) / static_cast<double>(*capacity) * 100.0;
    return static_cast<int>(std::lround(std::clamp(pct, 0.0, 100.0)));
}

QString regionName(const QString& code) {
    static const QHash<QString, QString> kNames = {
        {"AU", "Australia"},    {"BE", "Belgium"},     {"BR", "Brazil"},   {"CA", "Canada"},
        {"CH", "Switzerland"},  {"CR", "Costa Rica"},  {"DE", "Germany"},  {"EG", "Egypt"},
        {"ES", "Spain"},        {"FI", "Finland"},     {"FR", "France"},   {"GB", "United Kingdom"},
        {"GR", "Greece"},       {"HK", "Hong Kong"},   {"HR", "Croatia"},  {"HU", "Hungary"},
        {"ID", "Indonesia"},    {"IE", "Ireland"},     {"IN", "India"},    {"IT", "Italy"},
        {"JP", "Japan"},        {"KR", "South Korea"}, {"MT", "Malta"},    {"MY", "Malaysia"},
        {"NL", "Netherlands"},  {"PL", "Poland"},      {"PT", "Portugal"}, {"RO", "Romania"},
        {"SG", "Singapore"},    {"SI", "Slovenia"},    {"SK", "Slovakia"}, {"TH", "Thailand"},
        {"TW", "Taiwan"},       {"TR", "Turkey"},      {"UA", "Ukraine"},  {"US", "United States"},
        {"ZA", "South Africa"},
    };
    // Upper-casing first makes the lookup case-insensitive, so "de" finds "Germany".
    const QString upper = code.toUpper();
    if (const auto it = kNames.find(upper); it != kNames.end()) return *it;
    // Every other ISO 3166 code by Qt's locale data (its English names); only two letters, so a
    // code of another form still shows as it is.
    const bool twoLetters = upper.size() == 2 && std::all_of(upper.begin(), upper.end(), [](QChar c) {
                                return c >= QLatin1Char('A') && c <= QLatin1Char('Z');
                            });
    if (twoLetters) {
        const QLocale::Territory territory = QLocale::codeToTerritory(upper);
        // AnyTerritory means Qt has no entry for the code, which then falls through and is
        // returned upper-cased.
        if (territory != QLocale::AnyTerritory) return QLocale::territoryToString(territory);
    }
    return upper;
}

QString VpnServer::countryName() const {
    return regionName(regionCode);
}

QString cityKey(const QString& text) {
    // Each row maps a set of accented lower-case letters to one ASCII letter. Accented letters not
    // listed here become separators in the regex step below.
    static const QPair<QString, QChar> kFolds[] = {
        {QStringLiteral("áàâãäåā"), QLatin1Char('a')}, {QStringLiteral("éèêëē"), QLatin1Char('e')},
        {QStringLiteral("íìîïī"), QLatin1Char('i')},   {QStringLiteral("óòôõöō"), QLatin1Char('o')},
        {QStringLiteral("úùûüū"), QLatin1Char('u')},   {QStringLiteral("ç"), QLatin1Char('c')},
        {QStringLiteral("ñ"), QLatin1Char('n')},
    };
    // Lower-casing first means the fold table only needs lower-case forms. For example, "São
    // Paulo" becomes "são paulo" and then "sao paulo".
    QString s = text.toLower();
    for (QChar& c : s) {
        for (const auto& [from, to] : kFolds) {
            if (from.contains(c)) c = to;
        }
    }
    // Each run of characters outside a-z and 0-9 collapses to one space before trimming, so
    // "St.-Petersburg" becomes "st petersburg".
    static const QRegularExpression kOther(QStringLiteral("[^a-z0-9]+"));
    return s.replace(kOther, QStringLiteral(" ")).trimmed();
}

QString VpnServer::cityName() const {
    const QString country = countryName();
    // This matches a leading country name and an optional hyphen, en dash, em dash or comma, with
    // the spaces around them, ignoring case. Escaping keeps the country's own characters literal.
    // With country "Germany", the name "Germany - Berlin" leaves "Berlin".
    const QRegularExpression prefix(QStringLiteral("^") + QRegularExpression::escape(country) +
                                        QStringLiteral("\\s*[-\u2013\u2014,]?\\s*"),
                                    QRegularExpression::CaseInsensitiveOption);
    QString rest = name;
    const auto m = prefix.match(rest);
    if (m.hasMatch()) rest = rest.mid(m.capturedLength());
    rest = rest.trimmed();
    // A name that was only the country, or "unknown", shows the country instead, so the city label
    // is never empty.
    if (rest.isEmpty() || rest.compare(QStringLiteral("unknown"), Qt::CaseInsensitive) == 0) return country;
    if (rest.compare(QStringLiteral("frankfurt am main"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("Frankfurt");
    // Comparing cityKey forms makes "Sao Paulo", "SÃO PAULO" and "são-paulo" all show as one
    // spelling.
    if (cityKey(rest) == QStringLiteral("sao paulo")) return QStringLiteral("São Paulo");
    return rest;
}
