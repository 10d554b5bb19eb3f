/*
 * Deletes the signed-in account. The free function chains the backend call and the sign-out into
 * one BackendCall. DeleteAccountModel drives that call from the page: it checks the typed
 * confirmation, keeps a deleting flag for QML and, on success, sends the router to /login. While a
 * request runs, the flag ignores any second one.
 */
#include "features/account/delete_account.h"

#include <QJsonObject>

#include "core/router.h"
#include "features/common/app_objects.h"
#include "features/help/snack_bar_host.h"
#include "shared/backend/backend_client.h"

bool isDeleteConfirmationValid(const QString& text) {
    return text.trimmed() == QLatin1String("DELETE");
}

// `out` stands for both steps. It settles only after the backend has answered 200 and the sign-out
// has finished, whatever the sign-out's result.
BackendCall* deleteCurrentAccount(BackendClient* client, AuthRecoveryOptions recovery) {
    auto* out = new BackendCall(client);
    BackendCall* call = invokeFunctionWithAuthRecovery(
        client, QStringLiteral("delete_account"),
        QJsonObject{{QStringLiteral("confirm"), QStringLiteral("DELETE")}}, 0, recovery);
    call->then(out, [out, client](const BackendResult& r) {
        if (!r.ok) return out->fail(r.error);
        if (r.status != 200)
            return out->fail(AppError::badState(QStringLiteral("Account deletion request failed.")));
        // This copy lets the sign-out's continuation pass the delete answer's status and data on
        // to `out`.
        const BackendResult accepted = r;
        // The sign-out's own outcome does not matter: the account is gone either way.
        client->signOut()->then(
            out, [out, accepted](const BackendResult&) { out->succeed(accepted.status, accepted.data); });
    });
    return out;
}

DeleteAccountModel::DeleteAccountModel(QObject* parent) : DeleteAccountModel(appobjects::backend(), parent) {}

DeleteAccountModel::DeleteAccountModel(BackendClient* client, QObject* parent)
    : QObject(parent), client_(client) {}

void DeleteAccountModel::deleteAccount(const QString& confirmation) {
    if (deleting_) return;
    // A wrong confirmation only shows a message: deleting_ stays false and nothing is sent.
    if (!isDeleteConfirmationValid(confirmation)) {
        SnackBarHost::instance()->show(QStringLiteral("Type DELETE to confirm."), true);
        return;
    }
    deleting_ = true;
    emit changed();
    // The missing-client and failed-call paths share this, and it clears the flag so the person
    // can try again.
    const auto failed = [this] {
        SnackBarHost::instance()->show(QStringLiteral("Unable to delete account. Please try again later."),
                                       true);
        deleting_ = false;
        emit changed();
    };
    if (!client_) return failed();
    deleteCurrentAccount(client_)->then(this, [this, failed](const BackendResult& r) {
        if (!r.ok) return failed();
        deleting_ = false;
        emit changed();
        emit deleted();
        // Leaving the page destroys this model: the router moves on the next turn.
        if (Router* router = appobjects::router()) {
            QMetaObject::invokeMethod(
                router, [router] { router->go(QStringLiteral("/login")); }, Qt::QueuedConnection);
        }
    });
}
