/*
 * Turns backend answers into a tunnel peer config and records sessions. loadServers reads the
 * server list. provision asks create_or_get_peer for a peer and, if it is not ready yet, polls
 * wg_peers on a timer until a deadline. It then validates the answer with peerfields::configFrom.
 * startSession and endSession record a VPN session through edge calls with auth recovery, and
 * endSession adds its own retries with growing pauses.
 */
#include "src/peer_provisioner.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QTimer>
#include <memory>

#include "core/env.h"
#include "shared/backend/backend_client.h"

namespace {

Result<int> _optionalInt(const QJsonObject& o, const char* name, int fallback) {
    const QJsonValue v = o.value(QLatin1String(name));
    // Missing or null takes the fallback; any non-number fails.
    if (v.isUndefined() || v.isNull()) return fallback;
    if (!v.isDouble()) {
        return failure(AppError::format(QStringLiteral("\"%1\" is not a number").arg(QLatin1String(name))));
    }
    // Fractions are truncated toward zero, e.g. 1420.9 becomes 1420.
    return static_cast<int>(v.toDouble());
}

// The build number of the build settings; a build without one sends no header.
std::optional<QString> _defaultBuildNumber() {
    const QString v = env::appBuildNumber();
    if (v.isEmpty()) return std::nullopt;
    return v;
}

}  // namespace

namespace peerfields {

Result<QString> required(const QJsonObject& o, const QString& name) {
    const QJsonValue v = o.value(name);
    // Missing, null and empty values all fail the same way, with the field's name in the message.
    const QString text = v.isUndefined() || v.isNull() ? QString() : jsonText(v);
    if (text.isEmpty())
        return failure(AppError::badState(QStringLiteral("Peer ") + name + QStringLiteral(" tidak valid.")));
    return text;
}

QStringList stringList(const QJsonValue& v) {
    QStringList out;
    // Each piece is trimmed and dropped if it is then empty; e.g. "a, ,b" gives two entries.
    const auto take = [&out](const QString& piece) {
        const QString t = piece.trimmed();
        if (!t.isEmpty()) out << t;
    };
    // An array takes each element's text, and a string is split on commas; any other type,
    // including null, gives an empty list.
    if (v.isArray()) {
        for (const QJsonValue& e : v.toArray()) take(jsonText(e));
    } else if (v.isString()) {
        for (const QString& piece : v.toString().split(QLatin1Char(','))) take(piece);
    }
    return out;
}

QString peerStatus(const QJsonObject& answer) {
    const QJsonValue status = answer.value(QStringLiteral("status"));
    // An explicit status wins, whatever its text. Only without one is provision_status mapped, and
    // anything unrecognised counts as pending.
    if (!status.isUndefined() && !status.isNull()) return jsonText(status);
    const QJsonValue provision = answer.value(QStringLiteral("provision_status"));
    const QString p = provision.isString() ? provision.toString() : QString();
    if (p == QLatin1String("provisioned")) return QStringLiteral("active");
    if (p == QLatin1String("failed")) return QStringLiteral("error");
    return QStringLiteral("pending");
}

Result<PeerConfig> configFrom(const QJsonObject& answer) {
    PeerConfig c;
    // Fields are checked in a fixed order, so the first problem found, starting with tunnel_ip,
    // decides the failure.
    auto tunnelIp = required(answer, QStringLiteral("tunnel_ip"));
    if (!tunnelIp) return failure(tunnelIp.error());
    c.dns = stringList(answer.value(QStringLiteral("dns")));
    c.allowedIps = stringList(answer.value(QStringLiteral("allowed_ips")));
    if (c.dns.isEmpty())
        return failure(AppError::badState(QStringLiteral("Server did not return tunnel DNS.")));
    if (!c.allowedIps.contains(QStringLiteral("0.0.0.0/0"))) {
        return failure(AppError::badState(QStringLiteral("Server did not return full-tunnel IPv4.")));
    }
    auto peerId = required(answer, QStringLiteral("peer_id"));
    if (!peerId) return failure(peerId.error());
    c.peerId = *peerId;
    c.tunnelIp = tunnelIp->contains(QLatin1Char('/')) ? *tunnelIp : *tunnelIp + QStringLiteral("/32");
    auto endpoint = required(answer, QStringLiteral("endpoint"));
    if (!endpoint) return failure(endpoint.error());
    c.endpoint = *endpoint;
    auto key = required(answer, QStringLiteral("server_public_key"));
    if (!key) return failure(key.error());
    c.serverPublicKey = *key;
    // An absent or null keepalive or MTU takes 25 or 1280; a non-number in either fails the
    // config.
    auto keepalive = _optionalInt(answer, "persistent_keepalive", 25);
    if (!keepalive) return failure(keepalive.error());
    c.persistentKeepalive = *keepalive;
    auto mtu = _optionalInt(answer, "mtu", 1280);
    if (!mtu) return failure(mtu.error());
    c.mtu = *mtu;
    return c;
}

}  // namespace peerfields

SupabasePeerProvisioner::SupabasePeerProvisioner(BackendClient* client, ProvisionerOptions options,
                                                 QObject* parent)
    : QObject(parent), client_(client), options_(std::move(options)) {
    // Without a supplied source, the build number comes from the build settings, and it is asked
    // for again on every loadServers.
    if (!options_.buildNumber) options_.buildNumber = _defaultBuildNumber;
}

Task<QList<VpnServer>> SupabasePeerProvisioner::loadServers() {
    Task<QList<VpnServer>> out;
    QHash<QByteArray, QByteArray> headers;
    if (const auto build = options_.buildNumber())
        headers.insert("x-larkspire-app-version-code", build->toUtf8());
    client_->invokeFunction(QStringLiteral("list_servers"), QJsonValue(), headers)
        ->then(this, [out](const BackendResult& r) {
            if (!r.ok) return out.settle(failure(r.error));
            const QJsonObject data = r.data.isObject() ? r.data.toObject() : QJsonObject();
            const QJsonValue list = data.value(QStringLiteral("servers"));
            QList<VpnServer> servers;
            // A missing or null list reads as no servers rather than a failure; a non-list, or any
            // non-object entry, fails the whole load.
            if (list.isUndefined() || list.isNull()) return out.settle(servers);
            if (!list.isArray())
                return out.settle(failure(AppError::format(QStringLiteral("\"servers\" is not a list"))));
            for (const QJsonValue& e : list.toArray()) {
                if (!e.isObject()) {
                    return out.settle(failure(AppError::format(QStringLiteral("a server is not an object"))));
                }
                auto s = VpnServer::fromJson(e.toObject());
                if (!s) return out.settle(failure(s.error()));
                servers << *s;
            }
            out.settle(servers);
        });
    return out;
}

Task<PeerConfig> SupabasePeerProvisioner::provision(const QString& deviceId, const VpnServer& server) {
    Task<PeerConfig> out;
    const QJsonObject body{{QStringLiteral("device_id"), deviceId},
                           {QStringLiteral("location_code"), server.id}};
    // A plain invokeFunction, so there is no transient retry and no sign-out on an auth refusal
    // here.
    client_->invokeFunction(QStringLiteral("create_or_get_peer"), body)
        ->then(this, [this, out](const BackendResult& r) {
            if (!r.ok) return out.settle(failure(r.error));
            if (!r.data.isObject())
                return out.settle(
                    failure(AppError::format(QStringLiteral("the peer answer is not an object"))));
            Task<QJsonObject> ready;
            // The first answer may already be active; otherwise waitForPeer polls until ready
            // settles.
            waitForPeer(r.data.toObject(), ready);
            ready.then(this, [out](const Result<QJsonObject>& peer) {
                if (!peer) return out.settle(failure(peer.error()));
                // The config is built from the first answer, not from the polled row, which
                // carries only provision_status.
                out.settle(peerfields::configFrom(*peer));
            });
        });
    return out;
}

void SupabasePeerProvisioner::waitForPeer(const QJsonObject& answer, Task<QJsonObject> out) {
    const QString status = peerfields::peerStatus(answer);
    // "active" and "error" come from peerStatus, so a first answer whose provision_status is
    // provisioned finishes without any polling.
    if (status == QLatin1String("active")) return out.settle(answer);
    if (status == QLatin1String("error"))
        return out.settle(failure(AppError::badState(QStringLiteral("Server provisioning failed."))));
    const QJsonValue id = answer.value(QStringLiteral("peer_id"));
    const QString peerId = id.isUndefined() || id.isNull() ? QString() : jsonText(id);
    if (peerId.isEmpty()) return out.settle(failure(AppError::badState(QStringLiteral("Invalid peer ID."))));
    // The deadline starts once, here, and is passed along so that every poll shares it.
    const QDeadlineTimer deadline(options_.peerDeadlineMs);
    pollPeer(peerId, answer, deadline, out);
}

void SupabasePeerProvisioner::pollPeer(const QString& peerId, const QJsonObject& answer,
                                       QDeadlineTimer deadline, Task<QJsonObject> out) {
    // Checked only before each wait. With peerPollMs 2000 and peerDeadlineMs 5000, the checks come
    // at about 0, 2000, 4000 and 6000 ms, so three polls run and the last one ends after the
    // deadline.
    if (deadline.hasExpired()) {
        return out.settle(
            failure(AppError::timeout(QStringLiteral("Server took too long to prepare the connection."))));
    }
    QTimer::singleShot(options_.peerPollMs, this, [this, peerId, answer, deadline, out] {
        const RestQuery query =
            RestQuery().columns(QStringLiteral("provision_status")).eq(QStringLiteral("id"), peerId);
        client_->select(QStringLiteral("wg_peers"), query)
            ->then(this, [this, peerId, answer, deadline, out](const BackendResult& r) {
                // A failed read ends the wait at once; the read itself is not retried.
                if (!r.ok) return out.settle(failure(r.error));
                const QJsonArray rows = r.data.toArray();
                // No row, or an absent or non-text status, reads as empty text, which keeps
                // polling until the deadline, as pending or any other value does.
                const QString status =
                    rows.isEmpty()
                        ? QString()
                        : rows.first().toObject().value(QStringLiteral("provision_status")).toString();
                if (status == QLatin1String("provisioned")) return out.settle(answer);
                if (status == QLatin1String("failed")) {
                    return out.settle(
                        failure(AppError::badState(QStringLiteral("Server provisioning failed."))));
                }
                pollPeer(peerId, answer, deadline, out);
            });
    });
}

Task<QString> SupabasePeerProvisioner::startSession(const QString& deviceId, const QString& peerId) {
    Task<QString> out;
    const QJsonObject body{{QStringLiteral("peer_id"), peerId}, {QStringLiteral("device_id"), deviceId}};
    // Two transient-network retries, so up to three calls.
    invokeFunctionWithAuthRecovery(client_, QStringLiteral("start_session"), body, 2, options_.recovery)
        ->then(this, [out](const BackendResult& r) {
            if (!r.ok) return out.settle(failure(r.error));
            // A success with a status other than 200, or a non-object body, becomes a badState
            // failure; session_id must then be a non-empty text.
            if (r.status != 200 || !r.data.isObject()) {
                return out.settle(
                    failure(AppError::badState(QStringLiteral("Backend failed to record VPN session."))));
            }
            out.settle(peerfields::required(r.data.toObject(), QStringLiteral("session_id")));
        });
    return out;
}

VoidTask SupabasePeerProvisioner::endSession(qint64 rxBytes, qint64 txBytes, const QString& reason,
                                             const QString& sessionId) {
    VoidTask out;
    const QJsonObject body{{QStringLiteral("session_id"), sessionId},
                           {QStringLiteral("bytes_in"), rxBytes},
                           {QStringLiteral("bytes_out"), txBytes},
                           {QStringLiteral("disconnect_reason"), reason}};
    endAttempt(0, body, out);
    return out;
}

void SupabasePeerProvisioner::endAttempt(int attempt, const QJsonObject& body, VoidTask out) {
    // Each attempt is a separate recovered call with no transient retries of its own; this loop
    // makes up to three.
    constexpr int kAttempts = 3;
    invokeFunctionWithAuthRecovery(client_, QStringLiteral("end_session"), body, 0, options_.recovery)
        ->then(this, [this, attempt, body, out](const BackendResult& r) {
            if (r.ok && r.status == 200) return out.settle(ok());
            // A success with a status other than 200 is still retried, as a badState error.
            const AppError error =
                r.ok ? AppError::badState(QStringLiteral("Backend failed to close VPN session.")) : r.error;
            if (attempt + 1 >= kAttempts) return out.settle(failure(error));
            const int next = attempt + 1;
            // The pause grows with each try: with endSessionPauseMs 1000, the second call waits
            // 1000 ms and the third waits 2000 ms.
            QTimer::singleShot(next * options_.endSessionPauseMs, this,
                               [this, next, body, out] { endAttempt(next, body, out); });
        });
}
