#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>

class BackendClient;
class Router;

// The avatar's letter: the e-mail's first character upper-cased, "?" without one.
QString avatarLetter(const QString& email);

// The profile tab's model: who is signed in, the version line and "Sign Out".
class ProfileModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString email READ email NOTIFY userChanged)
    Q_PROPERTY(QString avatarLetter READ avatar NOTIFY userChanged)
    Q_PROPERTY(QString versionLine READ versionLine CONSTANT)
public:
    explicit ProfileModel(QObject* parent = nullptr);
    ProfileModel(BackendClient* backend, Router* router, QObject* parent = nullptr);

    // "Unknown" when nobody is signed in or the address is empty.
    QString email() const;
    QString avatar() const;
    QString versionLine() const;

    // Pushes one of the secondary pages.
    Q_INVOKABLE void open(const QString& path);
    // Signs out (the tunnel is left as it is), then goes to "/login".
    Q_INVOKABLE void signOut();

signals:
    void userChanged();

private:
    BackendClient* backend_;
    Router* router_;
};
