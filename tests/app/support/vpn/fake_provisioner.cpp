/*
 * Builds test servers and answers the controller's provisioner calls from public fields a test
 * sets. Each answer is an already settled task, except a startSession made while holdStart is set,
 * which returns the held task that releaseStart settles later.
 */
#include "support/vpn/fake_provisioner.h"

namespace vpntest {

VpnServer makeServer(const char* id, const char* region, qint64 load, QStringList tags) {
    VpnServer s;
    s.id = QLatin1String(id);
    s.name = QLatin1String(id);
    s.regionCode = QLatin1String(region);
    s.currentLoad = load;
    s.capacity = 100;
    s.tags = std::move(tags);
    return s;
}

FakeProvisioner::FakeProvisioner() {
    config.peerId = QStringLiteral("peer-1");
    config.tunnelIp = QStringLiteral("10.66.0.2/32");
    config.dns = {QStringLiteral("10.66.0.1")};
    config.endpoint = QStringLiteral("198.51.100.1:51820");
    config.serverPublicKey = QStringLiteral("S2V5");
    config.allowedIps = {QStringLiteral("0.0.0.0/0")};
}

Task<QList<VpnServer>> FakeProvisioner::loadServers() {
    // loadError wins over servers.
    if (loadError) return Task<QList<VpnServer>>::settled(failure(*loadError));
    return Task<QList<VpnServer>>::settled(servers);
}

Task<PeerConfig> FakeProvisioner::provision(const QString&, const VpnServer&) {
    ++provisionCalls;
    if (provisionError) return Task<PeerConfig>::settled(failure(*provisionError));
    return Task<PeerConfig>::settled(config);
}

Task<QString> FakeProvisioner::startSession(const QString&, const QString&) {
    ++startCalls;
    // Emitted before the answer, also when held, so a test can wait for the call and then release
    // it.
    emit sessionStarted();
    if (holdStart) return held_;
    return Task<QString>::settled(startResult);
}

VoidTask FakeProvisioner::endSession(qint64 rxBytes, qint64 txBytes, const QString& reason,
                                     const QString& sessionId) {
    // Recorded before the failure check, so failed attempts also appear in ends.
    ends.append({rxBytes, txBytes, reason, sessionId});
    emit sessionEnded();
    if (endFailures > 0) {
        --endFailures;
        return VoidTask::settled(failure(
            endError.value_or(AppError::badState(QStringLiteral("Backend failed to close VPN session.")))));
    }
    return VoidTask::settled(ok());
}

}  // namespace vpntest
