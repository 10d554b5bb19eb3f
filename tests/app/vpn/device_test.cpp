/*
 * Covers device handling: the mapping of error texts to messages shown to people, parsing of
 * device rows, the DeviceInitNotifier registration states, and DeviceService list, rename and
 * revoke requests. The Devices fixture chains a StubBackend, its client, a DeviceService and a
 * notifier over preferences in a temporary folder, with a 400 ms registration timeout and a 10 ms
 * recovery pause. Each test scripts stub routes first, then drives the service or notifier and
 * checks the state, the stored device id and the requests the stub recorded.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "core/preferences.h"
#include "shared/device_provider.h"
#include "shared/services/device_service.h"
#include "support/vpn/vpn_test_support.h"

using vpntest::awaitTask;
using vpntest::StubAnswer;
using vpntest::StubBackend;
using vpntest::StubRequest;

namespace {

const char kRegister[] = "POST /functions/v1/register_device";
const char kKey[] = "mGl1Iq0QqvG8JpQ2nX6bZrbnHx0bU3yQ8D1yGJr0C2s=";

QJsonObject obj(const char* json) {
    return QJsonDocument::fromJson(json).object();
}

class Devices : public ::testing::Test {
protected:
    // prefs_ is built in the initializer list from tmp_, which is declared before it, so the
    // folder exists first.
    Devices() : prefs_(tmp_.filePath(QStringLiteral("prefs.ini"))) {
        client_ = stub_.client();
        AuthRecoveryOptions r;
        r.pauseMs = 10;
        service_ = std::make_unique<DeviceService>(client_.get(), r);
        DeviceInitNotifier::Options o;
        o.registerTimeoutMs = 400;
        notifier_ = std::make_unique<DeviceInitNotifier>(service_.get(), &prefs_, client_.get(), o);
    }
    // The kind is checked before each wait; if no change comes within 5 s, the result is the kind
    // at that moment.
    bool waitKind(DeviceInitNotifier::Kind k) {
        QSignalSpy spy(notifier_.get(), &DeviceInitNotifier::stateChanged);
        while (notifier_->kind() != k) {
            if (!spy.wait(5000)) return notifier_->kind() == k;
        }
        return true;
    }
    // Waits until the held registration answer was written, then for one more round trip on the
    // same client, by which time the answer has been read.
    void lateAnswerRead() {
        QSignalSpy answered(&stub_, &StubBackend::answered);
        ASSERT_TRUE(answered.wait(5000));
        // An empty list for this route, so the extra round trip succeeds.
        stub_.answer(QStringLiteral("GET /rest/v1/devices"), 200, QJsonArray{});
        ASSERT_TRUE(awaitTask(service_->listDevices()));
    }
    StubBackend stub_;
    QTemporaryDir tmp_;
    Preferences prefs_;
    std::unique_ptr<BackendClient> client_;
    std::unique_ptr<DeviceService> service_;
    std::unique_ptr<DeviceInitNotifier> notifier_;
};

}  // namespace

TEST(DeviceFriendlyMessage, first_match_wins) {
    const QString reach = QStringLiteral("Unable to reach the server. Check your internet connection.");
    const QString generic = QStringLiteral("Something went wrong. Please try again.");
    // 100 characters pass unchanged and 101 give the generic text, while a network word after 300
    // characters still wins, so the word match comes before the length check.
    const QString exactly100(100, QLatin1Char('x'));
    struct Case {
        QString text;
        QString shown;
    };
    // "Network trouble" is shown unchanged, so a capitalized Network does not count; short
    // exception texts without a network word, such as the status 500 one, give the generic text.
    const Case cases[] = {
        {QStringLiteral("SocketException: network is down"), reach},
        {QStringLiteral("TimeoutException: no answer"), reach},
        {QStringLiteral("a timeout"), reach},
        {QStringLiteral("Network trouble"), QStringLiteral("Network trouble")},
        {exactly100, exactly100},
        {exactly100 + QLatin1Char('x'), generic},
        {QString(300, QLatin1Char('y')) + QStringLiteral("network"), reach},
        // A backend that is down at start: the socket's words, the address and port stay inside.
        {QStringLiteral(
             "SocketException: Connection refused (Connection refused), address = 127.0.0.1, port = 54321"),
         reach},
        {QStringLiteral("ClientException: Connection closed before full header was received, "
                        "uri=http://127.0.0.1:54321"),
         reach},
        {QStringLiteral("FunctionException(status: 500, details: null, reasonPhrase: Internal Server Error)"),
         generic},
        {QStringLiteral("FormatException: device_id missing"), generic},
    };
    // Each failing case prints its input text.
    for (const Case& c : cases) EXPECT_EQ(deviceFriendlyMessage(c.text), c.shown) << c.text.toStdString();
}

TEST(RegisteredDeviceRow, reads_with_defaults) {
    // A null platform, a missing name and status, and an unreadable date all fall back to defaults
    // instead of failing.
    const auto d =
        RegisteredDevice::fromJson(obj(R"({"id":"d1","platform":null,"last_seen_at":"not a date"})"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->name, QStringLiteral("Unknown Device"));
    EXPECT_EQ(d->status, QStringLiteral("active"));
    EXPECT_TRUE(d->isActive());
    EXPECT_FALSE(d->lastSeenAt);
    const auto seen = RegisteredDevice::fromJson(
        obj(R"({"id":"d2","status":"revoked","last_seen_at":"2024-05-01T10:00:00Z"})"));
    ASSERT_TRUE(seen->lastSeenAt);
    // A Z timestamp, compared in UTC.
    EXPECT_EQ(seen->lastSeenAt->toUTC(), QDateTime(QDate(2024, 5, 1), QTime(10, 0), Qt::UTC));
    EXPECT_FALSE(seen->isActive());
    EXPECT_FALSE(parseDeviceDate(QStringLiteral("")));
    // A number as id, or as platform, rejects the row, while a null platform does not.
    EXPECT_FALSE(RegisteredDevice::fromJson(obj(R"({"id":5})")));
    EXPECT_FALSE(RegisteredDevice::fromJson(obj(R"({"id":"d","platform":3})")));
}

TEST_F(Devices, registration_stores_the_device_id) {
    stub_.answer(QLatin1String(kRegister), 200, obj(R"({"device_id":"dev-9"})"));
    notifier_->init(QLatin1String(kKey));
    // init() turns to loading at once, before any answer.
    EXPECT_EQ(notifier_->kind(), DeviceInitNotifier::Kind::loading);
    ASSERT_TRUE(waitKind(DeviceInitNotifier::Kind::ready));
    EXPECT_EQ(notifier_->deviceId(), QStringLiteral("dev-9"));
    EXPECT_EQ(getCurrentDeviceId(prefs_), QStringLiteral("dev-9"));
    // The registration body carries the key given to init, the device name, the platform and the
    // same offset timezoneOffsetMinutes() gives.
    const QJsonObject body = stub_.requests(QLatin1String(kRegister)).first().body.toObject();
    EXPECT_EQ(body.value(QStringLiteral("wg_public_key")).toString(), QLatin1String(kKey));
    EXPECT_EQ(body.value(QStringLiteral("device_name")).toString(),
              QStringLiteral("Larkspire Desktop (linux)"));
    EXPECT_EQ(body.value(QStringLiteral("platform")).toString(), QStringLiteral("desktop"));
    EXPECT_EQ(body.value(QStringLiteral("timezone_offset_minutes")).toInt(), timezoneOffsetMinutes());

    // Once ready, a later call does nothing.
    notifier_->init(QLatin1String(kKey));
    EXPECT_EQ(notifier_->kind(), DeviceInitNotifier::Kind::ready);
    // Still one request: the second init did not reach the backend.
    EXPECT_EQ(stub_.requests(QLatin1String(kRegister)).size(), 1);
}

TEST_F(Devices, second_init_while_loading_changes_nothing) {
    stub_.on(QLatin1String(kRegister), [](const StubRequest&) {
        // The 100 ms delay keeps the first request pending when the second init comes.
        return StubAnswer{200, QJsonObject{{QStringLiteral("device_id"), QStringLiteral("d")}}, false, 100};
    });
    notifier_->init(QLatin1String(kKey));
    notifier_->init(QLatin1String(kKey));
    ASSERT_TRUE(waitKind(DeviceInitNotifier::Kind::ready));
    // Still one registration request, so the second init was ignored.
    EXPECT_EQ(stub_.requests(QLatin1String(kRegister)).size(), 1);
}

TEST_F(Devices, failed_registration_can_be_tried_again) {
    // A number as device_id counts as a failed registration, so nothing is stored.
    stub_.answer(QLatin1String(kRegister), 200, obj(R"({"device_id":17})"));
    notifier_->init(QLatin1String(kKey));
    ASSERT_TRUE(waitKind(DeviceInitNotifier::Kind::error));
    EXPECT_FALSE(getCurrentDeviceId(prefs_));

    // From the error state, init sends a new request.
    stub_.answer(QLatin1String(kRegister), 200, obj(R"({"device_id":"dev-2"})"));
    notifier_->init(QLatin1String(kKey));
    ASSERT_TRUE(waitKind(DeviceInitNotifier::Kind::ready));
    EXPECT_EQ(notifier_->deviceId(), QStringLiteral("dev-2"));
}

TEST_F(Devices, hanging_registration_times_out_and_its_late_answer_is_dropped) {
    stub_.on(QLatin1String(kRegister), [](const StubRequest&) {
        // Answers after 900 ms, beyond the fixture's 400 ms registration timeout.
        return StubAnswer{200, QJsonObject{{QStringLiteral("device_id"), QStringLiteral("late")}}, false,
                          900};
    });
    notifier_->init(QLatin1String(kKey));
    ASSERT_TRUE(waitKind(DeviceInitNotifier::Kind::error));
    // The time-out shows the same message as a network failure.
    EXPECT_EQ(notifier_->friendlyMessage(),
              QStringLiteral("Unable to reach the server. Check your internet connection."));
    // The answer that comes after the time-out neither stores its id nor changes the state.
    QSignalSpy state(notifier_.get(), &DeviceInitNotifier::stateChanged);
    lateAnswerRead();
    EXPECT_EQ(state.count(), 0);
    EXPECT_EQ(notifier_->kind(), DeviceInitNotifier::Kind::error);
    EXPECT_FALSE(getCurrentDeviceId(prefs_));
}

TEST_F(Devices, reset_during_registration_wins) {
    stub_.on(QLatin1String(kRegister), [](const StubRequest&) {
        // The 150 ms delay keeps the request pending while reset() runs.
        return StubAnswer{200, QJsonObject{{QStringLiteral("device_id"), QStringLiteral("late")}}, false,
                          150};
    });
    // An id stored earlier, which reset() removes.
    setCurrentDeviceId(prefs_, QStringLiteral("old"));
    notifier_->init(QLatin1String(kKey));
    notifier_->reset();  // sign-out
    EXPECT_EQ(notifier_->kind(), DeviceInitNotifier::Kind::idle);
    EXPECT_FALSE(getCurrentDeviceId(prefs_));
    QSignalSpy state(notifier_.get(), &DeviceInitNotifier::stateChanged);
    lateAnswerRead();
    EXPECT_EQ(state.count(), 0);
    EXPECT_EQ(notifier_->kind(), DeviceInitNotifier::Kind::idle);
    // The late answer neither stores its id nor brings the notifier out of idle.
    EXPECT_FALSE(getCurrentDeviceId(prefs_));
    // The next signed-in start registers again.
    stub_.answer(QLatin1String(kRegister), 200, obj(R"({"device_id":"fresh"})"));
    notifier_->init(QLatin1String(kKey));
    ASSERT_TRUE(waitKind(DeviceInitNotifier::Kind::ready));
    EXPECT_EQ(getCurrentDeviceId(prefs_), QStringLiteral("fresh"));
}

TEST_F(Devices, list_rename_revoke) {
    stub_.answer(QStringLiteral("GET /rest/v1/devices"), 200,
                 QJsonArray{obj(R"({"id":"a","name":"Laptop"})"), obj(R"({"id":"b","status":"revoked"})")});
    const auto list = awaitTask(service_->listDevices());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2);
    EXPECT_EQ(list->at(0).name, QStringLiteral("Laptop"));
    const StubRequest req = stub_.requests(QStringLiteral("GET /rest/v1/devices")).first();
    // Asks for these columns, newest first by creation time, with rows lacking it last.
    EXPECT_EQ(req.query.queryItemValue(QStringLiteral("select")),
              QStringLiteral("id,name,platform,status,last_seen_at,created_at,kicked_at"));
    EXPECT_EQ(req.query.queryItemValue(QStringLiteral("order")), QStringLiteral("created_at.desc.nullslast"));

    // A null body sends no payload, and the rename still counts as done.
    stub_.answer(QStringLiteral("POST /rest/v1/rpc/rename_device"), 200, QJsonValue());
    // A 400 answer makes revokeDevice fail.
    stub_.answer(QStringLiteral("POST /rest/v1/rpc/revoke_device"), 400, obj(R"({"message":"not yours"})"));
    EXPECT_TRUE(awaitTask(service_->renameDevice(QStringLiteral("a"), QStringLiteral("Work"))));
    EXPECT_FALSE(awaitTask(service_->revokeDevice(QStringLiteral("b"))));
    // RPC arguments carry a p_ prefix.
    EXPECT_EQ(stub_.requests(QStringLiteral("POST /rest/v1/rpc/rename_device")).first().body.toObject(),
              obj(R"({"p_device_id":"a","p_name":"Work"})"));
    EXPECT_EQ(stub_.requests(QStringLiteral("POST /rest/v1/rpc/revoke_device")).first().body.toObject(),
              obj(R"({"p_device_id":"b"})"));
}
