#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>

class Preferences;
class Router;

// The consent screen's one action: agreeing sets the terms flag and opens the home screen.
class ConsentModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
public:
    explicit ConsentModel(QObject* parent = nullptr);
    ConsentModel(Preferences* prefs, Router* router, QObject* parent = nullptr);

    Q_INVOKABLE void agree();

private:
    Preferences* prefs_;
    Router* router_;
};
