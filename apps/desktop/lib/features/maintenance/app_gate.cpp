/*
 * Asks the backend's app configuration once, through a plain function call, and turns the answer
 * into a maintenance flag that QML reads through the singleton that create makes. The answer sets
 * loaded and the flag together and emits one changed.
 */
#include "features/maintenance/app_gate.h"

#include <QJsonObject>

#include "features/common/app_objects.h"
#include "shared/backend/backend_client.h"

bool maintenanceFromAppConfig(const QJsonValue& answer) {
    const QJsonValue config = answer.toObject().value(QStringLiteral("config"));
    if (!config.isObject()) return false;
    const QJsonValue flag = config.toObject().value(QStringLiteral("maintenance_mode"));
    // A string "true" or the number 1 is not a bool, so either one counts as off.
    return flag.isBool() && flag.toBool();
}

AppGate::AppGate(BackendClient* backend, QObject* parent) : QObject(parent), backend_(backend) {}

void AppGate::load() {
    if (started_ || !backend_) return;
    started_ = true;
    // The plain function call: the gate must not sign anybody out. Every failure fails open.
    backend_->invokeFunction(QStringLiteral("get_app_config"))->then(this, [this](const BackendResult& r) {
        loaded_ = true;
        maintenance_ = r.ok && maintenanceFromAppConfig(r.data);
        emit changed();
    });
}

AppGate* AppGate::create(QQmlEngine*, QJSEngine*) {
    auto* gate = new AppGate(appobjects::backend());
    gate->load();
    return gate;
}
