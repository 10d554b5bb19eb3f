/*
 * Picks the first location once the splash screen is drawn, from the onboarding flag and whether
 * the backend has a session.
 */
#include "features/splash/splash_model.h"

#include "core/preferences.h"
#include "core/router.h"
#include "features/common/app_objects.h"
#include "shared/backend/backend_client.h"

QString splashTarget(bool onboardingDone, bool hasSession) {
    if (!onboardingDone) return QStringLiteral("/onboarding");
    return hasSession ? QStringLiteral("/home") : QStringLiteral("/login");
}

SplashModel::SplashModel(QObject* parent)
    : SplashModel(appobjects::backend(), appobjects::preferences(), appobjects::router(), parent) {}

SplashModel::SplashModel(BackendClient* backend, Preferences* prefs, Router* router, QObject* parent)
    : QObject(parent), backend_(backend), prefs_(prefs), router_(router) {}

void SplashModel::firstFrameShown() {
    // Without a router done_ stays false, so a later call can still navigate.
    if (done_ || !router_) return;
    done_ = true;
    // Missing preferences count as not onboarded, and a missing backend as no session.
    const bool onboarded = prefs_ && prefs_->onboardingDone();
    router_->go(splashTarget(onboarded, backend_ && backend_->signedIn()));
}
