#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>

class BackendClient;
class Preferences;
class Router;

// Where the app starts: "/onboarding" until the onboarding flag is set, then "/home" with a
// session and "/login" without one. The terms flag is not read here.
QString splashTarget(bool onboardingDone, bool hasSession);

// The splash screen's model: once the screen's first frame is drawn it replaces the location.
class SplashModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
public:
    explicit SplashModel(QObject* parent = nullptr);
    SplashModel(BackendClient* backend, Preferences* prefs, Router* router, QObject* parent = nullptr);

    // Runs once; later calls do nothing.
    Q_INVOKABLE void firstFrameShown();

private:
    BackendClient* backend_;
    Preferences* prefs_;
    Router* router_;
    bool done_ = false;
};
