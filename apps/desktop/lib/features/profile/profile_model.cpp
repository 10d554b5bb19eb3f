/*
 * Gives the profile tab who is signed in, read from the backend client at each access, along with
 * the version line and navigation. Every auth state change re-emits userChanged, so the email and
 * the avatar letter are read again. signOut routes to "/login" only after a successful answer.
 */
#include "features/profile/profile_model.h"

#include "core/router.h"
#include "features/common/app_objects.h"
#include "features/common/version_info.h"
#include "shared/backend/backend_client.h"

QString avatarLetter(const QString& email) {
    if (email.isEmpty()) return QStringLiteral("?");
    // A whole character, also when it lies outside the basic plane.
    const int n = email.at(0).isHighSurrogate() && email.size() > 1 ? 2 : 1;
    return email.left(n).toUpper();
}

ProfileModel::ProfileModel(QObject* parent)
    : ProfileModel(appobjects::backend(), appobjects::router(), parent) {}

ProfileModel::ProfileModel(BackendClient* backend, Router* router, QObject* parent)
    : QObject(parent), backend_(backend), router_(router) {
    if (backend_) connect(backend_, &BackendClient::authStateChanged, this, &ProfileModel::userChanged);
}

QString ProfileModel::email() const {
    const QString e = backend_ ? backend_->userEmail() : QString();
    return e.isEmpty() ? QStringLiteral("Unknown") : e;
}

QString ProfileModel::avatar() const {
    return avatarLetter(backend_ ? backend_->userEmail() : QString());
}

QString ProfileModel::versionLine() const {
    return appVersionLine();
}

void ProfileModel::open(const QString& path) {
    if (router_) router_->push(path);
}

void ProfileModel::signOut() {
    if (!backend_) return;
    backend_->signOut()->then(this, [this](const BackendResult& r) {
        // A failed sign-out leaves the page where it is; the router still follows the sign-in.
        if (r.ok && router_) router_->go(QStringLiteral("/login"));
    });
}
