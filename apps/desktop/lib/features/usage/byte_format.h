#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>

#include "features/usage/format_bytes.h"

// As formatBytes, but gigabytes with two decimals (the session cards): "1.50 GB".
QString formatBytesFine(qint64 n);

// The byte formatter for the screens (the home screen's counters, the usage tab).
class ByteFormat : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;
    Q_INVOKABLE QString formatBytes(qint64 n) const { return ::formatBytes(n); }
};
