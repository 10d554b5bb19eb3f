#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QStringList>
#include <QVariantList>

// The help page's questions and answers and the trust center's list of what is never stored.
class HelpContent : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QVariantList faq READ faq CONSTANT)
    Q_PROPERTY(QStringList neverStored READ neverStored CONSTANT)
public:
    using QObject::QObject;
    // In order: maps with "question" and "answer".
    static QVariantList faq();
    static QStringList neverStored();
};
