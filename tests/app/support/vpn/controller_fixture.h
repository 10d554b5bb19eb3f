/*
 * Starts the VPN controller as the app does, over the scripted bridge and a FakeProvisioner, with
 * short timeouts and a preference file in a temporary folder. SetUp scripts the bridge with
 * normalScript() and gives the provisioner two servers; make() rebuilds preferences, core and
 * controller, so calling it again acts as a restart. The wait helpers block on a signal until a
 * condition holds, and count() reads commands from the bridge's log.
 */
#pragma once

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <memory>

#include "core/preferences.h"
#include "src/vesk_core.h"
#include "src/vpn_controller.h"
#include "support/vpn/fake_provisioner.h"
#include "support/vpn/vpn_test_support.h"

// The VPN controller over the fake bridge and a fake provisioner, as the app starts it.
namespace vpntest {

inline const QByteArray kDown = R"({"phase":"disconnected","connected":false})";
inline const QByteArray kUp =
    R"({"phase":"healthy","connected":true,"stats":{"rx_bytes":100,"tx_bytes":200}})";

// The bridge of a machine without a tunnel that connects, counts and disconnects.
inline QByteArray normalScript() {
    // The n-th request of a command takes its n-th rule and the last rule repeats, so the first
    // status reads disconnected and every later one healthy.
    return "status ok " + kDown + "\nstatus ok " + kUp + "\nconnect ok " + kUp +
           "\nstats ok {\"rx_bytes\":150,\"tx_bytes\":250}\ndisconnect ok " + kDown + "\n";
}

template <class Obj, class Signal, class Pred>
bool waitFor(Obj* obj, Signal signal, Pred pred, int timeoutMs = 8000) {
    QSignalSpy spy(obj, signal);
    const QDeadlineTimer deadline(timeoutMs);
    // The condition is tested before any wait, so one that already holds returns at once; each
    // wait is capped by the time left, and is at least 1 ms.
    while (!pred()) {
        if (deadline.hasExpired()) return false;
        spy.wait(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
    }
    return true;
}

class ControllerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        bridge_.script(normalScript());
        prov_.servers = {makeServer("de-fra", "DE", 50), makeServer("sg-sin", "SG", 10)};
    }

    // A controller as at a fresh start of the app, over the same preference file.
    VpnController& make() {
        // The controller goes first because it was built over pointers to the core and the
        // preferences.
        ctl_.reset();
        core_.reset();
        // Same file each time, so values a previous controller stored are read again.
        prefs_ = std::make_unique<Preferences>(tmp_.filePath(QStringLiteral("prefs.ini")));
        VeskCoreOptions co;
        co.connectTimeoutMs = 1500;
        co.requestTimeoutMs = 1000;
        co.shutdownTimeoutMs = 500;
        core_ = std::make_unique<VeskCore>(co);
        VpnControllerOptions o;
        o.pollIntervalMs = 60;
        o.autostartDir = tmp_.filePath(QStringLiteral("autostart"));
        o.appExecutable = QStringLiteral("/opt/Lark Spire/larkspire_desktop");
        ctl_ = std::make_unique<VpnController>(&prov_, core_.get(), prefs_.get(), &pings_, o);
        return *ctl_;
    }
    VpnController& started() {
        VpnController& c = make();
        const auto r = awaitTask(c.initialize());
        EXPECT_TRUE(r) << r.error().text().toStdString();
        return c;
    }
    bool waitState(TunnelState s) {
        return waitFor(ctl_.get(), &VpnController::changed, [&] { return ctl_->state() == s; });
    }
    bool waitEnds(qsizetype n) {
        return waitFor(&prov_, &FakeProvisioner::sessionEnded, [&] { return prov_.ends.size() >= n; });
    }
    int count(const QString& command) const { return static_cast<int>(bridge_.commands().count(command)); }

    FakeBridge bridge_;
    QTemporaryDir tmp_;
    FakeProvisioner prov_;
    PingService pings_{PingOptions{{1}, 200, 5}};
    std::unique_ptr<Preferences> prefs_;
    std::unique_ptr<VeskCore> core_;
    std::unique_ptr<VpnController> ctl_;
};

}  // namespace vpntest

// The controller tests name the fixture "Controller" and use the helpers unqualified.
using Controller = vpntest::ControllerFixture;
using vpntest::awaitTask;
using vpntest::kDown;
using vpntest::kUp;
using vpntest::makeServer;
using vpntest::normalScript;
using vpntest::waitFor;
