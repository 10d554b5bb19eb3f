// The real bridge program as `VeskCore`'s child, with no VPN service to reach: the test runs
// in a network namespace of its own (the service's socket lives in a network namespace's abstract
// socket space, so none is reachable there).
#include <gtest/gtest.h>
#include <unistd.h>

#include <QTemporaryDir>

#include "core/preferences.h"
#include "src/vesk_core.h"
#include "src/vpn_controller.h"
#include "src/vpn_messages.h"
#include "support/network_namespace.h"
#include "support/vpn/fake_provisioner.h"
#include "support/vpn/vpn_test_support.h"

using vpntest::awaitTask;

TEST(RealBridge, controller_shows_the_unavailable_service_text) {
    const QString bridge = QStringLiteral(LK_REAL_BRIDGE_PATH);
    if (bridge.isEmpty())
        GTEST_SKIP() << "the bridge program larkspire_desktop_core is not part of this build";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to enter a network namespace of its own";
    // A namespace of the test's own, which the bridge started from this thread inherits; it goes
    // with every process in it when the test ends.
    test_support::NetworkNamespace netns("rbr");
    ASSERT_TRUE(netns.ok() && netns.enter());

    const QByteArray old = qgetenv("LARKSPIRE_VESK_CORE");
    qputenv("LARKSPIRE_VESK_CORE", bridge.toUtf8());
    QTemporaryDir tmp;
    Preferences prefs(tmp.filePath(QStringLiteral("prefs.ini")));
    vpntest::FakeProvisioner provisioner;
    provisioner.servers = {vpntest::makeServer("de-fra", "DE", 10)};
    // Settings the bridge's own checks accept, so the request reaches the pipe.
    provisioner.config.serverPublicKey = QStringLiteral("mGl1Iq0QqvG8JpQ2nX6bZrbnHx0bU3yQ8D1yGJr0C2s=");
    VeskCore core;
    PingService pings(PingOptions{{1}, 200, 5});
    VpnController controller(&provisioner, &core, &prefs, &pings);

    // The bridge's own "health" is relayed to the service, so the start already fails.
    const auto init = awaitTask(controller.initialize());
    ASSERT_FALSE(init);
    EXPECT_EQ(vpnUserMessage(init.error()),
              QStringLiteral("The VPN service is not running. Please try again in a moment."));
    EXPECT_TRUE(core.running());
    // A failed start leaves the list unloaded; the server screen's refresh loads it.
    ASSERT_TRUE(awaitTask(controller.loadServers()));

    EXPECT_TRUE(awaitTask(controller.connect(QStringLiteral("dev-1"))));
    EXPECT_EQ(controller.state(), TunnelState::error);
    EXPECT_EQ(controller.errorMessage(),
              QStringLiteral("The VPN service is not running. Please try again in a moment."));

    // The bridge ends on "shutdown" by itself.
    const qint64 pid = core.childPid();
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(awaitTask(core.dispose()));
    EXPECT_FALSE(core.running());
    qputenv("LARKSPIRE_VESK_CORE", old);
}
