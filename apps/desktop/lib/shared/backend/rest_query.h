/*
 * A table read is built by chaining columns, eq, order and take on one value, each returning that
 * same object, and toUrlQuery then renders it.
 */
#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QUrlQuery>

// A table read in the REST query syntax: select=, <column>=eq.<value>, order=<column>.desc.nullslast,
// limit=.
struct RestQuery {
    QString select = QStringLiteral("*");
    QList<QPair<QString, QString>> filters;  // column, "eq.<value>"
    QString orderColumn;
    bool ascending = true;
    bool nullsLast = false;
    int limit = -1;  // none when negative

    RestQuery& columns(const QString& list) {
        select = list;
        return *this;
    }
    // Each call appends, so filters accumulate and a repeated column yields two items for it.
    RestQuery& eq(const QString& column, const QString& value) {
        filters.append({column, QStringLiteral("eq.") + value});
        return *this;
    }
    RestQuery& order(const QString& column, bool asc, bool nullsLastOrder) {
        orderColumn = column;
        ascending = asc;
        nullsLast = nullsLastOrder;
        return *this;
    }
    // A negative n, such as the default -1, leaves the limit item out.
    RestQuery& take(int n) {
        limit = n;
        return *this;
    }

    QUrlQuery toUrlQuery() const;
};
