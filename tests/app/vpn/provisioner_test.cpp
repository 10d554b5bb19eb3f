/*
 * Tests the provisioner's JSON readers and its backend calls. The first half feeds objects to
 * VpnServer::fromJson, the load and name helpers, and the peerfields readers, checking values and
 * the exact error texts. The second half runs SupabasePeerProvisioner against StubBackend.
 * StubBackend answers each "METHOD path" route with a fixed or computed reply and records every
 * request, so tests can inspect headers, query items and bodies. The fixture shortens the poll,
 * deadline and pause options so retries and time-outs end within half a second. It also reads
 * build_ on each call, so a test can change the version header between two calls.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "src/peer_provisioner.h"
#include "src/vpn_server.h"
#include "support/vpn/vpn_test_support.h"

using vpntest::awaitTask;
using vpntest::StubAnswer;
using vpntest::StubBackend;
using vpntest::StubRequest;

namespace {

// Text that is not a JSON object gives an empty object, not an error.
QJsonObject obj(const char* json) {
    return QJsonDocument::fromJson(json).object();
}

// The route prefix the stub matches function calls on.
const char kFunctions[] = "POST /functions/v1/";

// fn("list_servers") gives "POST /functions/v1/list_servers", which is the key that stub_.answer,
// stub_.on and stub_.requests use.
QString fn(const char* name) {
    return QLatin1String(kFunctions) + QLatin1String(name);
}

// Holds every member configFrom requires, so each test breaks only what it means to. A null status
// leaves "status" out, so a test can set provision_status instead.
QJsonObject peer(const char* status) {
    QJsonObject o =
        obj(R"({"peer_id":"p1","tunnel_ip":"10.66.0.2","dns":["10.66.0.1"],"allowed_ips":["0.0.0.0/0"],
                           "endpoint":"198.51.100.1:51820","server_public_key":"S2V5"})");
    if (status) o.insert(QStringLiteral("status"), QLatin1String(status));
    return o;
}

}  // namespace

// --- server records ---

TEST(VpnServerFromJson, reads_members_with_their_fallbacks) {
    // location_code wins over id, a load of 41.7 truncates to 41, and tags are trimmed and
    // lowercased with empty ones dropped. A single gaming tag makes the server both gaming and
    // optimised.
    auto a = VpnServer::fromJson(
        obj(R"({"location_code":"de-fra","id":"7","name":"Germany - Frankfurt","region_code":"de",
        "ping_target":"fra.example","current_load":41.7,"capacity":100,"tags":[" Gaming ","","STREAMING"]})"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->id, QStringLiteral("de-fra"));
    EXPECT_EQ(a->currentLoad, 41);
    EXPECT_EQ(a->tags, (QStringList{"gaming", "streaming"}));
    EXPECT_TRUE(a->isGaming());
    EXPECT_TRUE(a->isOptimized());

    // A numeric id becomes text and tags come from metadata. A missing name falls back to
    // "Server", and a missing load stays unset rather than 0.
    auto b = VpnServer::fromJson(obj(R"({"id":7,"metadata":{"tags":["streaming"]}})"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->id, QStringLiteral("7"));
    EXPECT_EQ(b->name, QStringLiteral("Server"));
    EXPECT_EQ(b->tags, (QStringList{"streaming"}));
    EXPECT_FALSE(b->currentLoad);

    // With no name, location_code serves as the name.
    auto c = VpnServer::fromJson(obj(R"({"location_code":"x"})"));
    EXPECT_EQ(c->name, QStringLiteral("x"));
    EXPECT_TRUE(c->tags.isEmpty());

    // A member of the wrong type refuses the whole record instead of falling back to a default.
    EXPECT_FALSE(VpnServer::fromJson(obj(R"({"id":"x","tags":"gaming"})")));
    EXPECT_FALSE(VpnServer::fromJson(obj(R"({"id":"x","capacity":"100"})")));
}

TEST(VpnServerLoad, percent_of_capacity_clamped_and_rounded) {
    struct Case {
        std::optional<qint64> load, capacity;
        int percent;
    };
    // Load is a percentage of capacity, clamped and rounded. A missing or zero capacity gives 0,
    // and 150/100 clamps to 100. 1/3 is 33.3 and gives 33, while 2/3 is 66.7 and gives 67. 1/200
    // is 0.5 and gives 1, so halves round up. A missing or negative load gives 0.
    const Case cases[] = {{50, std::nullopt, 0}, {50, 0, 0},  {150, 100, 100}, {1, 3, 33}, {1, 200, 1},
                          {std::nullopt, 10, 0}, {-5, 10, 0}, {2, 3, 67}};
    for (const Case& c : cases) {
        VpnServer s;
        s.currentLoad = c.load;
        s.capacity = c.capacity;
        EXPECT_EQ(s.loadPercent(), c.percent) << c.load.value_or(-1) << "/" << c.capacity.value_or(-1);
    }
}

TEST(VpnServerNames, country_and_city) {
    struct Case {
        const char* region;
        const char* name;
        const char* country;
        const char* city;
    };
    // Country comes from the region code in any case, and the name splits at a hyphen, an en dash
    // or a comma. Expected cities: "FRANKFURT AM MAIN" gives "Frankfurt", "Sao Paulo" gains its
    // accent, and doubled spaces and a trailing "!" are dropped. A name with no city left falls
    // back to the country, and an unknown code is shown uppercased.
    const Case cases[] = {
        {"de", "Germany-FRANKFURT AM MAIN", "Germany", "Frankfurt"},
        {"DE", "germany \u2013 Berlin", "Germany", "Berlin"},
        {"BR", "Brazil, Sao Paulo", "Brazil", "S\u00e3o Paulo"},
        {"BR", "Brazil - S\u00e3o  Paulo!", "Brazil", "S\u00e3o Paulo"},
        {"JP", "Japan", "Japan", "Japan"},
        {"US", "United States unknown", "United States", "United States"},
        {"US", "New York", "United States", "New York"},
        {"xx", "Somewhere", "XX", "Somewhere"},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        VpnServer s;
        s.regionCode = QString::fromUtf8(c.region);
        s.name = QString::fromUtf8(c.name);
        EXPECT_EQ(s.countryName(), QString::fromUtf8(c.country)) << c.name;
        EXPECT_EQ(s.cityName(), QString::fromUtf8(c.city)) << c.name;
    }
    // cityKey folds accents, turns the hyphen into a space, trims and lowercases, so spellings
    // compare equal.
    EXPECT_EQ(cityKey(QStringLiteral("S\u00e3o-Paulo  ")), QStringLiteral("sao paulo"));
}

// --- peer answer readers ---

TEST(PeerFields, builds_the_peer_config) {
    // DNS may arrive as one comma-separated string, which is split and trimmed. A bare tunnel
    // address gains /32, and keepalive and MTU take 25 and 1280 when absent.
    QJsonObject answer = peer("active");
    answer.insert(QStringLiteral("dns"), QStringLiteral("10.66.0.1, 1.1.1.1"));
    const auto c = peerfields::configFrom(answer);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->dns, (QStringList{"10.66.0.1", "1.1.1.1"}));
    EXPECT_EQ(c->tunnelIp, QStringLiteral("10.66.0.2/32"));
    EXPECT_EQ(c->peerId, QStringLiteral("p1"));
    EXPECT_EQ(c->persistentKeepalive, 25);
    EXPECT_EQ(c->mtu, 1280);

    // An address that already has a prefix keeps it, and a fractional MTU truncates to 1420.
    answer.insert(QStringLiteral("tunnel_ip"), QStringLiteral("10.66.0.2/24"));
    answer.insert(QStringLiteral("mtu"), 1420.7);
    EXPECT_EQ(peerfields::configFrom(answer)->tunnelIp, QStringLiteral("10.66.0.2/24"));
    EXPECT_EQ(peerfields::configFrom(answer)->mtu, 1420);
}

TEST(PeerFields, refuses_incomplete_answers) {
    struct Case {
        const char* member;
        QJsonValue value;
        const char* text;
    };
    const Case cases[] = {
        {"dns", QJsonArray(), "Bad state: Server did not return tunnel DNS."},
        {"dns", QStringLiteral(" , "), "Bad state: Server did not return tunnel DNS."},
        {"allowed_ips", QJsonArray{QStringLiteral("10.0.0.0/8")},
         "Bad state: Server did not return full-tunnel IPv4."},
        {"tunnel_ip", QStringLiteral(""), "Bad state: Peer tunnel_ip tidak valid."},
        {"endpoint", QJsonValue(), "Bad state: Peer endpoint tidak valid."},
        {"server_public_key", QJsonValue(QJsonValue::Undefined),
         "Bad state: Peer server_public_key tidak valid."},
        {"peer_id", QStringLiteral(""), "Bad state: Peer peer_id tidak valid."},
    };
    for (const Case& c : cases) {
        QJsonObject answer = peer("active");
        // An undefined value marks a case that deletes the member. Any other value, null included,
        // overwrites it.
        if (c.value.isUndefined()) {
            answer.remove(QLatin1String(c.member));
        } else {
            answer.insert(QLatin1String(c.member), c.value);
        }
        const auto r = peerfields::configFrom(answer);
        ASSERT_FALSE(r) << c.member;
        EXPECT_EQ(r.error().text(), QLatin1String(c.text)) << c.member;
    }
}

// status wins when present. Otherwise provisioned maps to active, failed to error, and anything
// else or nothing to pending.
TEST(PeerFields, status_from_status_or_provision_status) {
    EXPECT_EQ(peerfields::peerStatus(obj(R"({"status":"active","provision_status":"failed"})")),
              QStringLiteral("active"));
    EXPECT_EQ(peerfields::peerStatus(obj(R"({"provision_status":"provisioned"})")), QStringLiteral("active"));
    EXPECT_EQ(peerfields::peerStatus(obj(R"({"provision_status":"failed"})")), QStringLiteral("error"));
    EXPECT_EQ(peerfields::peerStatus(obj(R"({"provision_status":"queued"})")), QStringLiteral("pending"));
    EXPECT_EQ(peerfields::peerStatus(obj("{}")), QStringLiteral("pending"));
}

// --- the backend calls ---

class ProvisionerWithStub : public ::testing::Test {
protected:
    // buildNumber captures this, so it reads build_ at each request, not once here.
    void SetUp() override {
        client_ = stub_.client();
        ProvisionerOptions o;
        o.peerPollMs = 30;
        o.peerDeadlineMs = 400;
        o.endSessionPauseMs = 20;
        o.recovery.pauseMs = 10;
        o.buildNumber = [this] { return build_; };
        prov_ = std::make_unique<SupabasePeerProvisioner>(client_.get(), o);
    }
    VpnServer fra() {
        VpnServer s;
        s.id = QStringLiteral("de-fra");
        return s;
    }
    StubBackend stub_;
    std::unique_ptr<BackendClient> client_;
    // prov_ keeps only client_.get(). Members are destroyed in reverse order, so prov_ goes before
    // the client it points to.
    std::unique_ptr<SupabasePeerProvisioner> prov_;
    // Unset by default, and an unset build number sends no version header.
    std::optional<QString> build_;
};

TEST_F(ProvisionerWithStub, server_list_carries_the_version_header_when_known) {
    stub_.answer(fn("list_servers"), 200,
                 obj(R"({"servers":[{"location_code":"a"},{"location_code":"b"}]})"));
    const auto none = awaitTask(prov_->loadServers());
    ASSERT_TRUE(none);
    EXPECT_EQ(none->size(), 2);
    EXPECT_EQ(none->at(1).id, QStringLiteral("b"));
    // The header must be absent while build_ is unset, not sent empty.
    EXPECT_FALSE(stub_.requests(fn("list_servers")).last().headers.contains("x-larkspire-app-version-code"));

    build_ = QStringLiteral("42");
    ASSERT_TRUE(awaitTask(prov_->loadServers()));
    EXPECT_EQ(stub_.requests(fn("list_servers")).last().headers.value("x-larkspire-app-version-code"), "42");
    // The server list request is sent without a body.
    EXPECT_TRUE(stub_.requests(fn("list_servers")).last().body.isNull());
}

// Built without options, the provisioner takes its build number from the build settings, so the
// header is always present.
TEST_F(ProvisionerWithStub, server_list_carries_the_build_number_of_the_build_settings_by_default) {
    SupabasePeerProvisioner plain(client_.get());
    stub_.answer(fn("list_servers"), 200, obj(R"({"servers":[]})"));
    ASSERT_TRUE(awaitTask(plain.loadServers()));
    const auto headers = stub_.requests(fn("list_servers")).last().headers;
    ASSERT_TRUE(headers.contains("x-larkspire-app-version-code"));
    EXPECT_EQ(headers.value("x-larkspire-app-version-code"), QByteArray(LK_EXPECTED_BUILD_NUMBER));
}

// Both {} and a top-level array give an empty list. A "servers" that is not an array, or an item
// that is not an object, fails. A non-200 status fails too.
TEST_F(ProvisionerWithStub, server_list_shapes) {
    stub_.answer(fn("list_servers"), 200, obj("{}"));
    EXPECT_TRUE(awaitTask(prov_->loadServers())->isEmpty());
    stub_.answer(fn("list_servers"), 200, QJsonArray{1});
    EXPECT_TRUE(awaitTask(prov_->loadServers())->isEmpty());
    stub_.answer(fn("list_servers"), 200, obj(R"({"servers":{"a":1}})"));
    EXPECT_FALSE(awaitTask(prov_->loadServers()));
    stub_.answer(fn("list_servers"), 200, obj(R"({"servers":["a"]})"));
    EXPECT_FALSE(awaitTask(prov_->loadServers()));
    stub_.answer(fn("list_servers"), 500, obj(R"({"message":"down"})"));
    EXPECT_FALSE(awaitTask(prov_->loadServers()));
}

// A ready peer can be marked either by status or by provision_status. Both are used straight from
// the answer, and the later check shows wg_peers is never read.
TEST_F(ProvisionerWithStub, active_or_provisioned_peer_is_used_at_once) {
    for (const QJsonObject& answer : {peer("active"), [] {
                                          QJsonObject p = peer(nullptr);
                                          p.insert(QStringLiteral("provision_status"),
                                                   QStringLiteral("provisioned"));
                                          return p;
                                      }()}) {
        stub_.answer(fn("create_or_get_peer"), 200, answer);
        const auto c = awaitTask(prov_->provision(QStringLiteral("dev-1"), fra()));
        ASSERT_TRUE(c) << c.error().text().toStdString();
        EXPECT_EQ(c->endpoint, QStringLiteral("198.51.100.1:51820"));
    }
    // The first request's body carries the device id and the server's id as location_code.
    const auto body = stub_.requests(fn("create_or_get_peer")).first().body.toObject();
    EXPECT_EQ(body.value(QStringLiteral("device_id")).toString(), QStringLiteral("dev-1"));
    EXPECT_EQ(body.value(QStringLiteral("location_code")).toString(), QStringLiteral("de-fra"));
    EXPECT_TRUE(stub_.requests(QStringLiteral("GET /rest/v1/wg_peers")).isEmpty());
}

// A failed peer ends provisioning without any polling.
TEST_F(ProvisionerWithStub, failed_peer_fails_at_once) {
    QJsonObject p = peer(nullptr);
    p.insert(QStringLiteral("provision_status"), QStringLiteral("failed"));
    stub_.answer(fn("create_or_get_peer"), 200, p);
    const auto c = awaitTask(prov_->provision(QStringLiteral("dev-1"), fra()));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), QStringLiteral("Bad state: Server provisioning failed."));
}

// A pending peer is polled every 30 ms. The handler answers pending on the first read and
// provisioned on the second, so exactly two reads happen before the config from the first answer
// is returned.
TEST_F(ProvisionerWithStub, pending_peer_is_read_until_provisioned) {
    stub_.answer(fn("create_or_get_peer"), 200, peer("pending"));
    int reads = 0;
    stub_.on(QStringLiteral("GET /rest/v1/wg_peers"), [&reads](const StubRequest& r) {
        // Polls filter the table by the peer_id of the create answer.
        EXPECT_EQ(r.query.queryItemValue(QStringLiteral("id")), QStringLiteral("eq.p1"));
        ++reads;
        const char* status = reads < 2 ? "pending" : "provisioned";
        return StubAnswer{
            200, QJsonArray{QJsonObject{{QStringLiteral("provision_status"), QLatin1String(status)}}}};
    });
    const auto c = awaitTask(prov_->provision(QStringLiteral("dev-1"), fra()));
    ASSERT_TRUE(c) << c.error().text().toStdString();
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(c->peerId, QStringLiteral("p1"));
}

TEST_F(ProvisionerWithStub, pending_peer_outcomes) {
    struct Case {
        QJsonValue rows;
        QJsonObject answer;
        const char* text;
    };
    QJsonObject noId = peer("pending");
    noId.remove(QStringLiteral("peer_id"));
    // Empty rows never change the status, so the 400 ms deadline ends in a time-out. A failed row
    // ends polling. An answer without peer_id is refused before polling starts. A status of
    // "error" fails at once.
    const Case cases[] = {
        {QJsonArray{}, peer("pending"), "TimeoutException: Server took too long to prepare the connection."},
        {QJsonArray{QJsonObject{{QStringLiteral("provision_status"), QStringLiteral("failed")}}},
         peer("pending"), "Bad state: Server provisioning failed."},
        {QJsonArray{}, noId, "Bad state: Invalid peer ID."},
        {QJsonArray{}, peer("error"), "Bad state: Server provisioning failed."},
    };
    for (const Case& c : cases) {
        stub_.answer(fn("create_or_get_peer"), 200, c.answer);
        // The same rows answer every poll of that case.
        stub_.answer(QStringLiteral("GET /rest/v1/wg_peers"), 200, c.rows);
        const auto r = awaitTask(prov_->provision(QStringLiteral("dev-1"), fra()));
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), QLatin1String(c.text));
    }
}

// Only status 200 with an id counts. The second call shows a 201 carrying the same id is still
// refused.
TEST_F(ProvisionerWithStub, start_session_needs200_and_an_id) {
    stub_.answer(fn("start_session"), 200, obj(R"({"session_id":"s1"})"));
    EXPECT_EQ(*awaitTask(prov_->startSession(QStringLiteral("dev-1"), QStringLiteral("p1"))),
              QStringLiteral("s1"));
    const auto body = stub_.requests(fn("start_session")).first().body.toObject();
    EXPECT_EQ(body.value(QStringLiteral("peer_id")).toString(), QStringLiteral("p1"));
    EXPECT_EQ(body.value(QStringLiteral("device_id")).toString(), QStringLiteral("dev-1"));

    stub_.answer(fn("start_session"), 201, obj(R"({"session_id":"s1"})"));
    const auto r = awaitTask(prov_->startSession(QStringLiteral("dev-1"), QStringLiteral("p1")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), QStringLiteral("Bad state: Backend failed to record VPN session."));
}

// Two 500 answers and then a 200 give exactly three calls, each after the 10 ms recovery pause.
TEST_F(ProvisionerWithStub, end_session_tries_three_times) {
    int calls = 0;
    stub_.on(fn("end_session"), [&calls](const StubRequest&) {
        ++calls;
        return calls < 3 ? StubAnswer{500, QJsonObject{{QStringLiteral("message"), QStringLiteral("busy")}}}
                         : StubAnswer{200, QJsonObject{{QStringLiteral("ok"), true}}};
    });
    EXPECT_TRUE(awaitTask(prov_->endSession(5, 6, QStringLiteral("user"), QStringLiteral("s1"))));
    EXPECT_EQ(calls, 3);
    const auto body = stub_.requests(fn("end_session")).first().body.toObject();
    EXPECT_EQ(body.value(QStringLiteral("bytes_in")).toInt(), 5);
    EXPECT_EQ(body.value(QStringLiteral("bytes_out")).toInt(), 6);
    EXPECT_EQ(body.value(QStringLiteral("disconnect_reason")).toString(), QStringLiteral("user"));

    // The fixed answer replaces the handler, so calls is no longer counted. Three more tries all
    // get 204, which fails, bringing the recorded requests to six.
    calls = -10;
    stub_.answer(fn("end_session"), 204, QJsonValue());
    const auto r = awaitTask(prov_->endSession(0, 0, QStringLiteral("user"), QStringLiteral("s1")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), QStringLiteral("Bad state: Backend failed to close VPN session."));
    EXPECT_EQ(stub_.requests(fn("end_session")).size(), 6);
}
