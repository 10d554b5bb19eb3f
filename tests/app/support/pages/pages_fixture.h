#pragma once

#include <QQuickItem>
#include <QString>
#include <optional>

#include "shared/backend/backend_client.h"

namespace pagestest {

// A WireGuard public key text (44 characters of base64) made from `seed`.
QString testPublicKey(int seed);

// Registers a device of the signed-in user; its id, or none.
std::optional<QString> registerDevice(BackendClient& client, const QString& publicKey,
                                      const QString& name = QStringLiteral("Larkspire Desktop (test)"));

// Records one session on `location` for the device: started and, unless `keepOpen`, ended with
// the byte counts and the reason. False on any failure.
bool recordSession(BackendClient& client, const QString& deviceId, const QString& location, qint64 bytesIn,
                   qint64 bytesOut, const QString& reason = QStringLiteral("user"), bool keepOpen = false);

// The visible item named `name` at or under `root`, or null (one card's parts, where the
// window holds several of the same name).
QQuickItem* findUnder(QQuickItem* root, const QString& name);

}  // namespace pagestest
