/*
 * Turns a RestQuery into URL query items in a fixed order: select, each eq filter in the order it
 * was added, then order and limit only when they are set.
 */
#include "shared/backend/rest_query.h"

QUrlQuery RestQuery::toUrlQuery() const {
    QUrlQuery q;
    q.addQueryItem(QStringLiteral("select"), select);
    for (const auto& [column, op] : filters) {
        // Values travel percent-encoded so that "&", "=" or "#" in them stay part of the value.
        q.addQueryItem(QString::fromLatin1(QUrl::toPercentEncoding(column)),
                       QString::fromLatin1(QUrl::toPercentEncoding(op, ".")));
    }
    // An empty order column leaves out the order item entirely, so ascending and nullsLast are
    // then ignored; e.g. created_at, false, true gives "created_at.desc.nullslast".
    if (!orderColumn.isEmpty()) {
        QString order = orderColumn + (ascending ? QStringLiteral(".asc") : QStringLiteral(".desc"));
        if (nullsLast) order += QStringLiteral(".nullslast");
        q.addQueryItem(QStringLiteral("order"), order);
    }
    if (limit >= 0) q.addQueryItem(QStringLiteral("limit"), QString::number(limit));
    return q;
}
