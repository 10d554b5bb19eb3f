/*
 * Keeps the favourite server ids in preferences as a compact JSON array of strings.
 */
#include "features/servers/favourites.h"

#include <QJsonArray>
#include <QJsonDocument>

#include "core/preferences.h"

namespace favourites {

QStringList fromText(const QString& stored) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(stored.toUtf8(), &error);
    // Text that does not parse, or parses to anything but an array, gives no favourites; entries
    // that are not strings are dropped, and a repeat keeps only its first position.
    if (error.error != QJsonParseError::NoError || !doc.isArray()) return {};
    QStringList ids;
    for (const QJsonValue& v : doc.array()) {
        if (v.isString() && !ids.contains(v.toString())) ids.append(v.toString());
    }
    return ids;
}

QString toText(const QStringList& ids) {
    return QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(ids)).toJson(QJsonDocument::Compact));
}

QStringList load(const Preferences& prefs) {
    const QVariant stored = prefs.value(prefkeys::favoriteServers);
    // A value of another type (QSettings reads some texts as lists) counts as no favourites.
    if (stored.typeId() != QMetaType::QString) return {};
    return fromText(stored.toString());
}

QStringList toggle(Preferences& prefs, QStringList ids, const QString& id) {
    // removeAll returns the number it removed, so an id that is present is removed and an absent
    // one is added at the end; the whole list is written back on every call.
    if (!ids.removeAll(id)) ids.append(id);
    prefs.setValue(prefkeys::favoriteServers, toText(ids));
    return ids;
}

}  // namespace favourites
