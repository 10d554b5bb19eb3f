// Every call of every layer made to fail in turn, over connect, wait and teardown: nothing is left
// after the teardown and the recovery.
#include <gtest/gtest.h>

#include "connect/connect_fixture.h"

namespace connect_test {
namespace {

// Fails the nth call of one layer (counted over connect, wait and teardown), then checks that the
// teardown, or the recovery after a failed teardown, leaves nothing.
TEST(FaultWalk, whatever_call_fails_nothing_is_left_after_teardown_and_recovery) {
    enum Layer { routes, links, dns, firewall };
    for (Layer layer : {routes, links, dns, firewall}) {
        for (int n = 1;; ++n) {
            SCOPED_TRACE("layer " + std::to_string(layer) + " call " + std::to_string(n));
            FakeWorld w;
            switch (layer) {
                case routes:
                    w.routes.faults.fail_any(access_denied, n);
                    break;
                case links:
                    w.links.faults.fail_any(access_denied, n);
                    break;
                case dns:
                    w.dns.faults.fail_any(access_denied, n);
                    break;
                case firewall:
                    w.firewall.faults.fail_any(wfp_denied, n);
                    break;
            }
            auto s = w.session();
            auto up = service::bring_up_session(w.platform, s, FakeWorld::peer());
            bool failed = !up;
            if (up) failed = !service::wait_for_handshake(w.platform, s);
            if (up) {
                auto torn = service::teardown_session(w.platform, s);
                failed = failed || !torn;
                if (!torn) {
                    EXPECT_EQ(s.phase, ipc::TunnelPhase::recovery_required);
                }
            } else {
                EXPECT_TRUE(s.phase == ipc::TunnelPhase::disconnected ||
                            s.phase == ipc::TunnelPhase::recovery_required);
            }
            if (w.journal_exists()) {
                EXPECT_TRUE(service::recover_from_journal(w.platform, w.journal(), w.tun_library()));
            }
            EXPECT_TRUE(w.clean());
            EXPECT_FALSE(w.journal_exists());
            if (!failed) break;  // n passed the last call of this layer
        }
    }
}

}  // namespace
}  // namespace connect_test
