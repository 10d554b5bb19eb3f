/*
 * Seeds the dev backend for page tests by calling its functions through apptest::await as the
 * signed-in client. recordSession chains create_or_get_peer, start_session and end_session,
 * feeding each answer's id into the next call and stopping at the first failure.
 */
#include "support/pages/pages_fixture.h"

#include <QJsonObject>

#include "probe/app_probe.h"
#include "support/app/app_test_support.h"

namespace pagestest {

QString testPublicKey(int seed) {
    QByteArray raw(32, '\0');
    // Seed 1 gives bytes 31, 38, 45 and so on; the same seed always gives the same key, and seeds
    // 0 and 256 give the same one.
    for (int i = 0; i < 32; ++i) raw[i] = static_cast<char>((seed * 31 + i * 7) & 0xff);
    // 32 bytes make 44 base64 characters, the last a single '=' pad.
    return QString::fromLatin1(raw.toBase64());
}

std::optional<QString> registerDevice(BackendClient& client, const QString& publicKey, const QString& name) {
    const BackendResult r = apptest::await(client.invokeFunction(
        QStringLiteral("register_device"), QJsonObject{{"wg_public_key", publicKey},
                                                       {"device_name", name},
                                                       {"platform", "desktop"},
                                                       {"timezone_offset_minutes", 0}}));
    if (!r.ok) return std::nullopt;
    const QString id = r.data.toObject().value(QStringLiteral("device_id")).toString();
    // An ok answer with no device_id also counts as failure.
    if (id.isEmpty()) return std::nullopt;
    return id;
}

bool recordSession(BackendClient& client, const QString& deviceId, const QString& location, qint64 bytesIn,
                   qint64 bytesOut, const QString& reason, bool keepOpen) {
    const BackendResult peer = apptest::await(
        client.invokeFunction(QStringLiteral("create_or_get_peer"),
                              QJsonObject{{"device_id", deviceId}, {"location_code", location}}));
    if (!peer.ok) return false;
    const QString peerId = peer.data.toObject().value(QStringLiteral("peer_id")).toString();
    const BackendResult started = apptest::await(client.invokeFunction(
        QStringLiteral("start_session"), QJsonObject{{"peer_id", peerId}, {"device_id", deviceId}}));
    if (!started.ok) return false;
    // An open session ignores the byte counts and the reason.
    if (keepOpen) return true;
    const QString sessionId = started.data.toObject().value(QStringLiteral("session_id")).toString();
    const BackendResult ended = apptest::await(
        client.invokeFunction(QStringLiteral("end_session"), QJsonObject{{"session_id", sessionId},
                                                                         {"bytes_in", bytesIn},
                                                                         {"bytes_out", bytesOut},
                                                                         {"disconnect_reason", reason}}));
    return ended.ok;
}

QQuickItem* findUnder(QQuickItem* root, const QString& name) {
    return findVisibleItem(root, name);
}

}  // namespace pagestest
