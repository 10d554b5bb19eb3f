#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>

// "512 B", "1.5 KB", "20.0 MB", "1.0 GB": one decimal, rounded to the nearest with ties up.
QString _formatBytes(qint64 n);
// As _formatBytes, but gigabytes with two decimals (the session cards).
QString _formatBytesFine(qint64 n);

// The byte formatter for the screens (the home screen's counters, the usage tab).
class ByteFormat : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;
    Q_INVOKABLE QString formatBytes(qint64 n) const { return _formatBytes(n); }
};
