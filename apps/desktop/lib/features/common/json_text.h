#pragma once
// The text of a JSON value where the app shows or compares one whatever its type: a string as it
// is, a whole number without a fraction, anything else in its compact JSON form ("null" for null).
#include <QJsonValue>
#include <QString>

QString jsonValueText(const QJsonValue& v);
