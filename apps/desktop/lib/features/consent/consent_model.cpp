/*
 * Runs the consent screen's agree action over a preference store and router, from the app-wide
 * objects or passed in; each step is skipped when its object is null.
 */
#include "features/consent/consent_model.h"

#include "core/preferences.h"
#include "core/router.h"
#include "features/common/app_objects.h"

ConsentModel::ConsentModel(QObject* parent)
    : ConsentModel(appobjects::preferences(), appobjects::router(), parent) {}

ConsentModel::ConsentModel(Preferences* prefs, Router* router, QObject* parent)
    : QObject(parent), prefs_(prefs), router_(router) {}

void ConsentModel::agree() {
    if (prefs_) prefs_->acceptTerms();
    if (router_) router_->go(QStringLiteral("/home"));
}
