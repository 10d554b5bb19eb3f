#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QPointer>

#include "shared/services/auth_recovery.h"

class BackendCall;
class BackendClient;

// True when the text, trimmed, is exactly "DELETE".
bool isDeleteConfirmationValid(const QString& text);

// Asks the backend to delete the account ("delete_account" with {"confirm": "DELETE"}, through
// the sign-in recovery), then signs out on this device (a failed sign-out is ignored). Fails
// when the backend call fails or answers with a status other than 200.
BackendCall* deleteCurrentAccount(BackendClient* client, AuthRecoveryOptions recovery = {});

// The delete account page's state.
class DeleteAccountModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool deleting READ deleting NOTIFY changed)
public:
    explicit DeleteAccountModel(QObject* parent = nullptr);
    explicit DeleteAccountModel(BackendClient* client, QObject* parent = nullptr);

    bool deleting() const { return deleting_; }

    // _delete with the confirmation field's text.
    Q_INVOKABLE void deleteAccount(const QString& confirmation);

signals:
    void changed();
    // The account is gone: the app goes to the sign-in page.
    void deleted();

private:
    QPointer<BackendClient> client_;
    bool deleting_ = false;
};
