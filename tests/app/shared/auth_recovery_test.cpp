/*
 * Runs invokeFunctionWithAuthRecovery and BackendClient against a ScriptedHttpServer whose routes
 * answer, hang, send garbage, or hold their reply until released. The tests check which failures
 * are retried, which are passed straight to the caller, and which end the sign-in. SignedInClient
 * writes a session file and restores it, so a test built on it starts signed in without calling
 * any auth route. The later tests run signOut, verifyOtp or restoreSession while a request, a
 * refresh or a retry is in flight. They check that nothing is sent, and no late 401 acts, under
 * the sign-in that came after. The error-text tests pin the prefixes that isTransientNetworkError
 * and the error mapping rely on.
 */
#include "shared/services/auth_recovery.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "shared/backend/backend_client.h"
#include "support/app/app_test_support.h"
#include "support/app/scripted_http_server.h"

namespace {

using Step = ScriptedHttpServer::Step;

// A client of the scripted server holding a stored session that is far from expiry.
struct SignedInClient {
    // Holds the session file, so each SignedInClient has its own file, and QTemporaryDir removes
    // it when the struct goes away.
    QTemporaryDir dir;
    // Declared after dir, so it is destroyed first and never outlives the directory that holds its
    // session file.
    std::unique_ptr<BackendClient> client;

    // timeoutMs becomes requestTimeoutMs. Tests that script hang() pass 200 or 300, so a hung
    // attempt fails as a time-out within a fraction of a second.
    explicit SignedInClient(const ScriptedHttpServer& server, int timeoutMs = 10000) {
        AuthSession s;
        s.accessToken = QStringLiteral("access-1");
        s.refreshToken = QStringLiteral("refresh-1");
        // An hour ahead keeps the client from refreshing before requests. RequestWaitingForRefresh
        // moves the client's clock to 30 s before this value to force a refresh.
        s.expiresAt = QDateTime::currentSecsSinceEpoch() + 3600;
        s.user = QJsonObject{{"id", "u1"}, {"email", "u1@example.com"}};
        const QString file = dir.filePath(QStringLiteral("session.json"));
        session_file::save(file, s);
        BackendClient::Config c;
        c.baseUrl = QUrl(server.url());
        c.publishableKey = QStringLiteral("pk");
        c.sessionFile = file;
        c.requestTimeoutMs = timeoutMs;
        client = std::make_unique<BackendClient>(c);
        // Loads the file saved above into the client; without this step the client would start
        // signed out and send requests with the publishable key.
        client->restoreSession();
    }
};

const AuthRecoveryOptions kShortPause{20};

// Answers that never come are counted exactly (the HTTP stack resends a request on its own after
// some broken connections, so those are not counted).
TEST(AuthRecovery, transient_failures_are_retried_until_the_answer_comes) {
    // Two hangs, then an answer. With 2 retries (the fourth argument) the call makes three
    // attempts: the first two time out after 300 ms and the third gets session s-1, which matches
    // the count of 3 checked below.
    ScriptedHttpServer server;
    server.script("/functions/v1/start_session",
                  {ScriptedHttpServer::hang(), ScriptedHttpServer::hang(),
                   ScriptedHttpServer::answer(200, R"({"session_id":"s-1"})")});
    SignedInClient c(server, 300);
    const BackendResult r = apptest::await(invokeFunctionWithAuthRecovery(
        c.client.get(), "start_session", QJsonObject{{"peer_id", "p"}}, 2, kShortPause));
    ASSERT_TRUE(r.ok) << r.error.text().toStdString();
    EXPECT_EQ(r.data.toObject().value("session_id").toString(), QStringLiteral("s-1"));
    EXPECT_EQ(server.count("/functions/v1/start_session"), 3);
    // A time-out is not a sign-in failure, so the stored session survives the two failed attempts.
    EXPECT_TRUE(c.client->signedIn());
}

TEST(AuthRecovery, gives_up_after_its_retries_with_the_last_error) {
    ScriptedHttpServer server;
    // garbage() breaks the reply, so the client reports a ClientException. With one retry the call
    // still fails, and the result must carry the text of that last error.
    server.script("/functions/v1/register_device", {ScriptedHttpServer::garbage()});
    SignedInClient c(server);
    const BackendResult r = apptest::await(
        invokeFunctionWithAuthRecovery(c.client.get(), "register_device", QJsonObject{}, 1, kShortPause));
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(r.error.text().startsWith("ClientException")) << r.error.text().toStdString();
}

// One row of the table: the status and body that end_session answers with, and whether that answer
// must end the sign-in.
struct NoRetryCase {
    const char* name;
    int status;
    const char* body;
    bool signsOut;
};

class AuthRecoveryAnswer : public ::testing::TestWithParam<NoRetryCase> {};

// Five retries are allowed, yet the route must be hit exactly once: none of these answers counts
// as transient.
TEST_P(AuthRecoveryAnswer, is_passed_on_without_retry) {
    const NoRetryCase tc = GetParam();
    ScriptedHttpServer server;
    server.script("/functions/v1/end_session", {ScriptedHttpServer::answer(tc.status, tc.body)});
    // Scripted so that a sign-out caused by the answer succeeds. Its call count tells whether the
    // recovery signed out at all.
    server.script("/auth/v1/logout", {ScriptedHttpServer::answer(204, "")});
    SignedInClient c(server);
    // The spy is attached before the call so it records the signedOut event that the answer may
    // trigger.
    QSignalSpy events(c.client.get(), &BackendClient::authStateChanged);
    const BackendResult r = apptest::await(
        invokeFunctionWithAuthRecovery(c.client.get(), "end_session", QJsonObject{}, 5, kShortPause));
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error.kind, AppError::Kind::function);
    EXPECT_EQ(r.error.status, tc.status);
    EXPECT_EQ(server.count("/functions/v1/end_session"), 1);
    EXPECT_EQ(c.client->signedIn(), !tc.signsOut);
    EXPECT_EQ(server.count("/auth/v1/logout"), tc.signsOut ? 1 : 0);
    if (tc.signsOut) {
        ASSERT_GE(events.count(), 1);
        EXPECT_EQ(events.first().first().value<BackendClient::AuthEvent>(),
                  BackendClient::AuthEvent::signedOut);
        // Signing out also deletes the stored session, so a restart would not bring the sign-in
        // back.
        EXPECT_FALSE(QFile::exists(c.dir.filePath("session.json")));
    }
}

// A 401 signs out whatever its body is. A 403 signs out only with an UNAUTHORIZED code or an
// invalid-claim message. A 403 DEVICE_REVOKED and a 500 are passed on and keep the session.
INSTANTIATE_TEST_SUITE_P(
    Table, AuthRecoveryAnswer,
    ::testing::Values(
        NoRetryCase{"Unauthorized401", 401, R"({"code":"UNAUTHORIZED","message":"Invalid JWT"})", true},
        NoRetryCase{"Status401AnyBody", 401, R"("nope")", true},
        NoRetryCase{"Forbidden403WithUnauthorizedCode", 403, R"({"code":"UNAUTHORIZED"})", true},
        NoRetryCase{"Forbidden403InvalidClaim", 403, R"({"msg":"invalid claim: missing sub claim"})", true},
        NoRetryCase{"Forbidden403Other", 403, R"({"code":"DEVICE_REVOKED"})", false},
        NoRetryCase{"ServerError500", 500, R"({"code":"INTERNAL"})", false}),
    [](const ::testing::TestParamInfo<NoRetryCase>& p) { return std::string(p.param.name); });

// The 401 triggers a sign-out whose logout call answers 500. The caller then gets that auth error
// instead of the function error, yet the local session is still dropped.
TEST(AuthRecovery, a_failed_sign_out_takes_the_place_of_the_first_error) {
    ScriptedHttpServer server;
    server.script("/functions/v1/delete_account",
                  {ScriptedHttpServer::answer(401, R"({"code":"UNAUTHORIZED"})")});
    server.script("/auth/v1/logout", {ScriptedHttpServer::answer(500, R"({"msg":"down"})")});
    SignedInClient c(server);
    const BackendResult r =
        apptest::await(invokeFunctionWithAuthRecovery(c.client.get(), "delete_account", QJsonObject{}));
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error.kind, AppError::Kind::auth);
    EXPECT_FALSE(c.client->signedIn());  // this device forgets the session whatever the backend said
}

// One hang with one retry means two attempts. Each times out after 200 ms, so the route count is 2
// and the final error is a TimeoutException.
TEST(AuthRecovery, an_answer_that_never_comes_is_a_transient_time_out) {
    ScriptedHttpServer server;
    server.script("/functions/v1/start_session", {ScriptedHttpServer::hang()});
    SignedInClient c(server, 200);
    const BackendResult r = apptest::await(
        invokeFunctionWithAuthRecovery(c.client.get(), "start_session", QJsonObject{}, 1, kShortPause));
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(r.error.text().startsWith("TimeoutException")) << r.error.text().toStdString();
    EXPECT_EQ(server.count("/functions/v1/start_session"), 2);
}

TEST(AuthRecovery, a_refused_connection_is_a_socket_failure) {
    // Binds an ephemeral port and closes the probe at the end of the block, so the port is free
    // and a connection to it is refused.
    int closedPort = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
    }
    // No session file is configured, so this client is signed out. The refusal happens before any
    // HTTP exchange.
    BackendClient::Config cfg;
    cfg.baseUrl = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(closedPort));
    cfg.publishableKey = QStringLiteral("pk");
    BackendClient client(cfg);
    const BackendResult r = apptest::await(
        invokeFunctionWithAuthRecovery(&client, "register_device", QJsonObject{}, 1, kShortPause));
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(r.error.text().startsWith("SocketException: Connection refused"))
        << r.error.text().toStdString();
    // The same error must also be classed as transient, so a connection refusal is retried like a
    // time-out.
    EXPECT_TRUE(isTransientNetworkError(r.error));
}

struct TransientCase {
    const char* text;
    bool transient;
};

class TransientText : public ::testing::TestWithParam<TransientCase> {};

// Classification works on the error text. The rows show that matching is case-sensitive
// ("socketexception" is not transient) and that an HTTP status written in text is not a network
// failure.
TEST_P(TransientText, is_read_from_the_errors_text) {
    AppError e = AppError::badState(QString::fromUtf8(GetParam().text));
    e.kind = AppError::Kind::format;  // text() adds "FormatException: ", which matches nothing
    EXPECT_EQ(isTransientNetworkError(e), GetParam().transient);
}

INSTANTIATE_TEST_SUITE_P(Table, TransientText,
                         ::testing::Values(TransientCase{"SocketException: x", true},
                                           TransientCase{"Failed host lookup: 'a.invalid'", true},
                                           TransientCase{"Connection refused", true},
                                           TransientCase{"Network is unreachable", true},
                                           TransientCase{"ClientException: closed", true},
                                           TransientCase{"TimeoutException after 15s", true},
                                           TransientCase{"socketexception", false},
                                           TransientCase{"status 500", false}));

// Each Qt network error must map to an error whose text starts with the expected prefix. The
// host-lookup text includes the host taken from url, here backend.example.
TEST(AppErrors, qt_network_errors_map_to_the_text_forms_the_keyword_tables_read) {
    const QUrl url(QStringLiteral("http://backend.example:8080/functions/v1/x"));
    const struct {
        QNetworkReply::NetworkError error;
        const char* begins;
    } table[] = {
        {QNetworkReply::ConnectionRefusedError, "SocketException: Connection refused"},
        {QNetworkReply::HostNotFoundError, "SocketException: Failed host lookup: 'backend.example'"},
        {QNetworkReply::TemporaryNetworkFailureError, "SocketException: Network is unreachable"},
        {QNetworkReply::TimeoutError, "TimeoutException"},
        {QNetworkReply::OperationCanceledError, "TimeoutException"},
        {QNetworkReply::RemoteHostClosedError, "ClientException: Connection closed"},
        {QNetworkReply::ProtocolFailure, "ClientException"},
        {QNetworkReply::SslHandshakeFailedError, "ClientException"},
    };
    for (const auto& row : table) {
        const QString text = appErrorFromNetwork(row.error, QStringLiteral("qt says"), url).text();
        EXPECT_TRUE(text.startsWith(QString::fromLatin1(row.begins))) << text.toStdString();
    }
    // badState errors read as "Bad state: " followed by the message, which is the form the sign-in
    // checks later in this file compare against.
    EXPECT_EQ(AppError::badState(QStringLiteral("Invalid peer ID.")).text(),
              QStringLiteral("Bad state: Invalid peer ID."));
}

TEST(AppErrors, error_code_is_read_from_object_or_text) {
    // A string code is returned as is and a numeric code as its decimal text. An object without a
    // code gives nullopt, a bare string value is itself the code, and an array gives nullopt.
    EXPECT_EQ(extractErrorCode(QJsonObject{{"code", "UNAUTHORIZED"}}), QStringLiteral("UNAUTHORIZED"));
    EXPECT_EQ(extractErrorCode(QJsonObject{{"code", 42}}), QStringLiteral("42"));
    EXPECT_EQ(extractErrorCode(QJsonObject{{"message", "x"}}), std::nullopt);
    EXPECT_EQ(extractErrorCode(QJsonValue(QStringLiteral("UNAUTHORIZED"))), QStringLiteral("UNAUTHORIZED"));
    EXPECT_EQ(extractErrorCode(QJsonArray{1}), std::nullopt);
}

// The apikey header always carries the publishable key. Authorization carries the access token
// while signed in and falls back to the publishable key once signed out.
TEST(BackendClientHeaders, carry_the_key_and_the_bearer_token) {
    ScriptedHttpServer server;
    server.script("/rest/v1/devices", {ScriptedHttpServer::answer(200, "[]")});
    SignedInClient c(server);
    ASSERT_TRUE(apptest::await(c.client->select("devices", RestQuery{})).ok);
    EXPECT_EQ(server.lastHeaders().value("apikey"), QByteArray("pk"));
    EXPECT_EQ(server.lastHeaders().value("authorization"), QByteArray("Bearer access-1"));
    apptest::await(c.client->signOut());
    server.script("/auth/v1/logout", {ScriptedHttpServer::answer(204, "")});
    // After signOut the same read still succeeds, but now with the publishable key as bearer.
    ASSERT_TRUE(apptest::await(c.client->select("devices", RestQuery{})).ok);
    EXPECT_EQ(server.lastHeaders().value("authorization"), QByteArray("Bearer pk"));
}

// --- a request belongs to the sign-in it was made under ---

const char kSessionB[] = R"({"access_token":"access-B","refresh_token":"refresh-B","expires_in":3600,)"
                         R"("user":{"id":"uB","email":"b@example.com"}})";

// Runs the event loop until `route` has reached the server.
bool waitForRequest(ScriptedHttpServer& server, const QString& route) {
    // Loops because requestSeen fires for every route. Each wait runs the event loop for up to 5 s
    // for the next request, and a silent 5 s returns false.
    QSignalSpy seen(&server, &ScriptedHttpServer::requestSeen);
    while (server.requests(route).isEmpty()) {
        if (!seen.wait(5000)) return false;
    }
    return true;
}

// Checks both the in-memory session and the file on disk, so a late write from A's refresh into
// either one would fail the check.
void expectSignedInAsB(const SignedInClient& c) {
    ASSERT_TRUE(c.client->signedIn());
    EXPECT_EQ(c.client->currentSession()->accessToken, QStringLiteral("access-B"));
    EXPECT_EQ(c.client->currentSession()->refreshToken, QStringLiteral("refresh-B"));
    const auto stored = session_file::load(c.dir.filePath("session.json"));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->accessToken, QStringLiteral("access-B"));
}

// route is the request that must never reach the server, whichever way the waiting call ends.
struct WaitingCase {
    const char* name;
    bool wrapped;     // through the sign-in recovery, else a plain table read
    bool nextSignIn;  // B signs in before the refresh answers
    const char* route;
};

// Lets gtest print a case by its name instead of its raw bytes in failure messages.
void PrintTo(const WaitingCase& c, std::ostream* os) {
    *os << c.name;
}

class RequestWaitingForRefresh : public ::testing::TestWithParam<WaitingCase> {};

// A's token is stale, so A's request waits for the refresh; A signs out (and B may sign in)
// before the refresh answers. The request must not go out under whatever session exists then.
TEST_P(RequestWaitingForRefresh, is_not_sent_once_its_sign_in_is_gone) {
    const WaitingCase tc = GetParam();
    ScriptedHttpServer server;
    // held() keeps the refresh answer back until release(), so the refresh stays pending while A
    // signs out and B may sign in.
    server.script("/auth/v1/token",
                  {ScriptedHttpServer::held(
                      200, R"({"access_token":"access-2","refresh_token":"refresh-2","expires_in":3600,)"
                           R"("user":{"id":"u1","email":"u1@example.com"}})")});
    server.script("/auth/v1/logout", {ScriptedHttpServer::answer(204, "")});
    server.script("/auth/v1/verify", {ScriptedHttpServer::answer(200, kSessionB)});
    server.script("/functions/v1/delete_account", {ScriptedHttpServer::answer(200, "{}")});
    server.script("/rest/v1/devices", {ScriptedHttpServer::answer(200, "[]")});
    SignedInClient c(server);
    // Setting the clock to 30 s before expiry makes the next request refresh first, which parks it
    // behind the held token call.
    const qint64 stale = c.client->currentSession()->expiresAt - 30;
    c.client->setClock([stale] { return stale; });

    BackendCall* call = tc.wrapped ? invokeFunctionWithAuthRecovery(c.client.get(), "delete_account",
                                                                    QJsonObject{{"confirm", "DELETE"}})
                                   : c.client->select("devices", RestQuery{});
    // The token request reaching the server shows that the call is now waiting on the refresh.
    ASSERT_TRUE(waitForRequest(server, "POST /auth/v1/token"));
    ASSERT_TRUE(apptest::await(c.client->signOut()).ok);
    if (tc.nextSignIn) {
        ASSERT_TRUE(apptest::await(c.client->verifyOtp("b@example.com", "123456")).ok);
    }
    // release returns how many held replies it let go. One means only the refresh was held, and
    // its answer now arrives after the sign-in it belonged to is gone.
    ASSERT_EQ(server.release("POST /auth/v1/token"), 1);

    const BackendResult r = apptest::await(call);
    // If the request did go out, the message shows which bearer token it carried.
    EXPECT_TRUE(server.requests(tc.route).isEmpty())
        << "sent with " << server.requests(tc.route).value(0).headers.value("authorization").toStdString();
    ASSERT_FALSE(r.ok);
    // The waiting call ends as a signed-out failure instead of running under the session present
    // now.
    EXPECT_EQ(r.error.text(), QStringLiteral("Bad state: User not logged in."));
    // The late refresh answer must not cause a second logout, which would end B's sign-in.
    EXPECT_EQ(server.count("/auth/v1/logout"), 1);  // only A's own sign-out
    if (tc.nextSignIn) {
        expectSignedInAsB(c);  // the late refresh of A's session left B's alone
    } else {
        EXPECT_FALSE(c.client->signedIn());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RequestWaitingForRefresh,
    ::testing::Values(WaitingCase{"WrappedCallThenNextSignIn", true, true,
                                  "POST /functions/v1/delete_account"},
                      WaitingCase{"TableReadSignedOut", false, false, "GET /rest/v1/devices"},
                      WaitingCase{"TableReadThenNextSignIn", false, true, "GET /rest/v1/devices"}),
    [](const ::testing::TestParamInfo<WaitingCase>& p) { return std::string(p.param.name); });

// A's request went out with A's token; its 401 arrives after B signed in. It ends A's sign-in
// only, which is already gone: B stays signed in.
TEST(AuthRecovery, an_unauthorized_answer_of_an_earlier_sign_in_leaves_the_next_one_alone) {
    ScriptedHttpServer server;
    server.script("/functions/v1/end_session",
                  {ScriptedHttpServer::held(401, R"({"code":"UNAUTHORIZED","message":"Invalid JWT"})")});
    server.script("/auth/v1/logout", {ScriptedHttpServer::answer(204, "")});
    server.script("/auth/v1/verify", {ScriptedHttpServer::answer(200, kSessionB)});
    SignedInClient c(server);
    BackendCall* call =
        invokeFunctionWithAuthRecovery(c.client.get(), "end_session", QJsonObject{{"session_id", "s-A"}});
    // The request is held at the server after carrying A's access token, as the header check below
    // confirms.
    ASSERT_TRUE(waitForRequest(server, "POST /functions/v1/end_session"));
    EXPECT_EQ(server.lastHeaders().value("authorization"), QByteArray("Bearer access-1"));
    ASSERT_TRUE(apptest::await(c.client->signOut()).ok);
    ASSERT_TRUE(apptest::await(c.client->verifyOtp("b@example.com", "123456")).ok);
    // Attached only after B's sign-in, so it records only events caused by the late 401.
    QSignalSpy events(c.client.get(), &BackendClient::authStateChanged);
    ASSERT_EQ(server.release("POST /functions/v1/end_session"), 1);

    const BackendResult r = apptest::await(call);
    ASSERT_FALSE(r.ok);
    // No auth event and a single logout show that the stale 401 touched nothing of B's sign-in,
    // though the status still reaches the caller.
    EXPECT_EQ(r.error.status, 401);  // the caller still learns what the backend said
    EXPECT_EQ(events.count(), 0);
    EXPECT_EQ(server.count("/auth/v1/logout"), 1);
    expectSignedInAsB(c);
}

// A retry after a passing failure belongs to the same sign-in as the first attempt.
TEST(AuthRecovery, a_retry_is_not_made_under_the_next_sign_in) {
    ScriptedHttpServer server;
    server.script("/functions/v1/start_session",
                  {ScriptedHttpServer::hang(), ScriptedHttpServer::answer(200, R"({"session_id":"s-1"})")});
    server.script("/auth/v1/logout", {ScriptedHttpServer::answer(204, "")});
    SignedInClient c(server, 300);  // the first attempt times out
    // Builds B's session from the same auth answer that verifyOtp receives elsewhere, stamped with
    // the current time.
    AuthSession b = *sessionFromAuthAnswer(apptest::parse(kSessionB), QDateTime::currentSecsSinceEpoch());
    // While the first attempt is under way, A signs out and B's session is restored.
    QObject::connect(&server, &ScriptedHttpServer::requestSeen, c.client.get(), [&](const QString& route) {
        if (route != "POST /functions/v1/start_session") return;
        c.client->signOut();
        session_file::save(c.dir.filePath("session.json"), b);
        c.client->restoreSession();
    });
    const BackendResult r = apptest::await(invokeFunctionWithAuthRecovery(
        c.client.get(), "start_session", QJsonObject{{"peer_id", "p"}}, 2, kShortPause));
    // Only the first attempt may reach the route. On failure the message shows the token that a
    // retry was sent with.
    EXPECT_EQ(server.count("/functions/v1/start_session"), 1)
        << "again with "
        << server.requests("POST /functions/v1/start_session")
               .last()
               .headers.value("authorization")
               .toStdString();
    ASSERT_FALSE(r.ok);
    // The retry is dropped with the signed-out error instead of being sent, and B's session stays
    // untouched.
    EXPECT_EQ(r.error.text(), QStringLiteral("Bad state: User not logged in."));
    expectSignedInAsB(c);
}

}  // namespace
