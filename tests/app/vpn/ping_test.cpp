/*
 * Tests the pinger, which times a TCP connect to a host, and the server choice that ranks servers
 * by its results. Local sockets play the hosts: a QTcpServer that accepts, a closed port that
 * refuses, and a FullListener whose connect attempts get no answer. ports() gives PingService the
 * ports it tries in list order and a short connect time-out. awaitTask waits on each returned task
 * and yields a result that is checked before use. The second half builds VpnServer records and
 * latency maps and checks the order pickOptimalServer applies.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSignalSpy>
#include <QTcpServer>

#include "src/ping_service.h"
#include "src/server_choice.h"
#include "src/vpn_controller.h"
#include "support/vpn/fake_provisioner.h"
#include "support/vpn/vpn_test_support.h"

using vpntest::awaitTask;

namespace {

// Finds a loopback port with no listener. Port 0 makes the kernel hand out a free port, and
// closing the server at once leaves that port refusing connections, which the pinger must treat as
// an answer.
quint16 closedPort() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    const quint16 port = s.serverPort();
    s.close();
    return port;
}

// A loopback listener whose accept queue is full: further connection attempts get no answer
// (the kernel drops their SYNs) until the time-out.
class FullListener {
public:
    // Binding to port 0 lets the kernel pick the port, and getsockname reads it back into the same
    // address that the filler then connects to.
    FullListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // One connection fills a queue of length zero.
        filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // Both descriptors live exactly as long as the object, so the port stays silent for the whole
    // test that owns it.
    ~FullListener() {
        ::close(filler_);
        ::close(fd_);
    }
    quint16 port() const { return port_; }

private:
    int fd_ = -1;
    int filler_ = -1;
    quint16 port_ = 0;
};

// The 400 ms connect time-out bounds how long each silent port holds up a test.
PingOptions ports(QList<quint16> p) {
    PingOptions o;
    o.ports = std::move(p);
    o.connectTimeoutMs = 400;
    return o;
}

}  // namespace

// A latency's sort key must sort ahead of kNoPingKey, which is the key a failed ping gets.
TEST(PingService, accepted_connection_gives_a_latency) {
    QTcpServer open;
    ASSERT_TRUE(open.listen(QHostAddress::LocalHost, 0));
    PingService pings(ports({open.serverPort()}));
    const auto r = awaitTask(pings.ping(QStringLiteral("127.0.0.1")));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->failed);
    ASSERT_TRUE(r->latency);
    EXPECT_LT(r->sortKey(), kNoPingKey);
}

// A refusal still proves the host is reachable, so the result is a success and the pinger stops
// there. The open second port never sees a connection.
TEST(PingService, refused_port_counts_and_the_next_port_is_not_tried) {
    QTcpServer open;
    ASSERT_TRUE(open.listen(QHostAddress::LocalHost, 0));
    PingService pings(ports({closedPort(), open.serverPort()}));
    const auto r = awaitTask(pings.ping(QStringLiteral("127.0.0.1")));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->failed);
    EXPECT_FALSE(open.hasPendingConnections());
}

// The silent port costs one 400 ms time-out and then the pinger moves on. The spy proves that
// exactly one connection reached the open listener.
TEST(PingService, silent_port_times_out_and_the_next_port_answers) {
    FullListener silent;
    QTcpServer open;
    ASSERT_TRUE(open.listen(QHostAddress::LocalHost, 0));
    QSignalSpy accepted(&open, &QTcpServer::newConnection);
    PingService pings(ports({silent.port(), open.serverPort()}));
    const auto r = awaitTask(pings.ping(QStringLiteral("127.0.0.1")));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->failed);
    EXPECT_EQ(accepted.count(), 1);
}

// With the only port silent, the time-out exhausts the list, giving a failure with no latency and
// the failure key.
TEST(PingService, no_answer_on_any_port_is_a_failure) {
    FullListener silent;
    PingService pings(ports({silent.port()}));
    const auto r = awaitTask(pings.ping(QStringLiteral("127.0.0.1")));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->failed);
    EXPECT_FALSE(r->latency);
    EXPECT_EQ(r->sortKey(), kNoPingKey);
}

// Names under the .invalid domain never resolve, so the failure comes before any port is tried.
TEST(PingService, unresolvable_host_is_a_failure) {
    PingService pings(ports({443}));
    const auto r = awaitTask(pings.ping(QStringLiteral("no-such-host.invalid")));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->failed);
    EXPECT_EQ(r->sortKey(), 0x40000000);
}

TEST(PingService, many_targets_each_get_an_entry) {
    QTcpServer open;
    ASSERT_TRUE(open.listen(QHostAddress::LocalHost, 0));
    PingService pings(ports({open.serverPort()}));
    // Seven targets for five workers, one of them twice; the other loopback addresses refuse.
    const QStringList targets = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4",
                                 "127.0.0.5", "127.0.0.6", "127.0.0.1", "127.0.0.7"};
    const auto r = awaitTask(pings.pingMany(targets));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 7);
    for (const QString& t : targets) {
        ASSERT_TRUE(r->contains(t)) << t.toStdString();
        EXPECT_FALSE(r->value(t).failed) << t.toStdString();
    }
    // An empty target list completes with an empty map rather than an error.
    EXPECT_TRUE(awaitTask(pings.pingMany({}))->isEmpty());
}

// Keys are whole milliseconds, truncated. 20999 µs gives 20 and 999 µs gives 0, not 21 and 1.
TEST(PingResult, sort_key_is_whole_milliseconds) {
    EXPECT_EQ(PingResult::success(std::chrono::microseconds(20999)).sortKey(), 20);
    EXPECT_EQ(PingResult::success(std::chrono::microseconds(999)).sortKey(), 0);
    EXPECT_EQ(PingResult::failure().sortKey(), kNoPingKey);
}

namespace {

// The default empty target leaves a server with no ping target, which the pick sorts like a failed
// ping.
VpnServer server(const char* id, const char* region, qint64 load, QStringList tags = {},
                 const char* target = "") {
    VpnServer s = vpntest::makeServer(id, region, load, std::move(tags));
    s.pingTarget = QLatin1String(target);
    return s;
}

// Values are microseconds, so {"a", 20000} is 20 ms. A negative value records a failed ping for
// that target.
PingResults ms(std::initializer_list<std::pair<const char*, int>> l) {
    PingResults out;
    for (const auto& [t, v] : l) {
        out.insert(QLatin1String(t),
                   v < 0 ? PingResult::failure() : PingResult::success(std::chrono::microseconds(v)));
    }
    return out;
}

}  // namespace

TEST(PickOptimalServer, orders_by_gaming_then_ping_then_load_then_region) {
    struct Case {
        const char* what;
        QList<VpnServer> servers;
        PingResults pings;
        bool gaming;
        const char* expected;
    };
    // In the region case, 20100 and 20900 µs both truncate to 20 ms and the loads tie at 10, so
    // "DE" sorts before "SG". Servers with a "streaming" or "gaming" tag lead only when gaming is
    // true.
    const Case cases[] = {
        {"gaming mode puts a streaming server at 200 ms before an untagged one at 20 ms",
         {server("plain", "DE", 10, {}, "a"), server("stream", "JP", 10, {"streaming"}, "b")},
         ms({{"a", 20000}, {"b", 200000}}),
         true,
         "stream"},
        {"without gaming mode the faster one wins",
         {server("plain", "DE", 10, {}, "a"), server("stream", "JP", 10, {"streaming"}, "b")},
         ms({{"a", 20000}, {"b", 200000}}),
         false,
         "plain"},
        {"a failed ping sorts like no ping target",
         {server("failed", "AA", 0, {}, "a"), server("ok", "ZZ", 90, {}, "b")},
         ms({{"a", -1}, {"b", 500000}}),
         false,
         "ok"},
        {"without pings the load decides",
         {server("busy", "AA", 80), server("idle", "ZZ", 5)},
         {},
         false,
         "idle"},
        {"equal latency within a millisecond and equal load: region code",
         {server("sg", "SG", 10, {}, "a"), server("de", "DE", 10, {}, "b")},
         ms({{"a", 20100}, {"b", 20900}}),
         false,
         "de"},
        {"server without a ping target loses to one that answered",
         {server("none", "AA", 0), server("pinged", "ZZ", 99, {}, "b")},
         ms({{"b", 80000}}),
         false,
         "pinged"},
        {"gaming tag counts as optimised too",
         {server("plain", "AA", 0), server("game", "ZZ", 99, {"gaming"})},
         {},
         true,
         "game"},
    };
    for (const Case& c : cases) {
        // c.pings is keyed by each server's ping target, not by its id.
        const auto pick = pickOptimalServer(c.servers, c.pings, c.gaming);
        ASSERT_TRUE(pick) << c.what;
        EXPECT_EQ(pick->id, QLatin1String(c.expected)) << c.what;
    }
    // An empty server list gives no pick instead of failing.
    EXPECT_FALSE(pickOptimalServer({}, {}, false));
}
