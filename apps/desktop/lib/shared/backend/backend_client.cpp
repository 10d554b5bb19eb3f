/*
 * Turns each backend operation into an Outgoing request and a BackendCall. send dispatches at once
 * or, when the access token is about to expire, first waits for the shared refresh. dispatch
 * builds the HTTP request, and finishReply maps the reply to a success or to an AppError shaped by
 * the service. setSession stores the session file, reschedules the refresh and emits
 * authStateChanged, while startRefresh keeps at most one refresh under way in refreshing_.
 */
#include "shared/backend/backend_client.h"

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QStandardPaths>

#include "core/env.h"

namespace {

constexpr int _refreshRetryMs = 10000;  // after a refresh that could not reach the backend

// An empty or blank body is null, and an object or array comes back as parsed. A bare scalar is
// retried wrapped in brackets, so 42 becomes a number. Anything still unparsable, such as an HTML
// error page, is returned as text.
QJsonValue _decodeBody(const QByteArray& body) {
    if (body.trimmed().isEmpty()) return QJsonValue();
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
    if (err.error == QJsonParseError::NoError) {
        if (doc.isObject()) return doc.object();
        if (doc.isArray()) return doc.array();
    }
    // A bare scalar ("true", "42", "\"x\"") is not a document for QJsonDocument: wrap it.
    const QJsonDocument wrapped = QJsonDocument::fromJson("[" + body + "]", &err);
    // The size check keeps a body like 1,2, which wraps to a two-element array, as text.
    if (err.error == QJsonParseError::NoError && wrapped.array().size() == 1) return wrapped.array().at(0);
    return QString::fromUtf8(body);
}

QByteArray _encodeBody(const QJsonValue& body) {
    if (body.isObject()) return QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
    if (body.isArray()) return QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact);
    return {};
}

// The first key holding a non-empty string or a number wins; a number is formatted by
// QString::number, so 42 gives "42"; other types are skipped.
QString _firstText(const QJsonObject& o, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        const QJsonValue v = o.value(QLatin1String(k));
        if (v.isString() && !v.toString().isEmpty()) return v.toString();
        if (v.isDouble()) return QString::number(v.toDouble());
    }
    return {};
}

}  // namespace

BackendClient::Config BackendClient::defaultConfig() {
    Config c;
    c.baseUrl = env::backendUrl();
    c.publishableKey = env::backendPublishableKey();
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    c.sessionFile = QDir(dir).filePath(QStringLiteral("auth-session.json"));
    return c;
}

BackendClient::BackendClient(Config config, QObject* parent)
    : QObject(parent), config_(std::move(config)), now_([] { return QDateTime::currentSecsSinceEpoch(); }) {
    // One shot per schedule: scheduleRefresh, startRefresh and a refresh that could not reach the
    // backend each stop or re-arm it explicitly.
    refreshTimer_.setSingleShot(true);
    connect(&refreshTimer_, &QTimer::timeout, this, [this] { startRefresh(); });
    connect(this, &BackendClient::authStateChanged, this, &BackendClient::signedInChanged);
}

BackendClient::~BackendClient() = default;

BackendCall* BackendClient::signInWithOtp(const QString& email) {
    return send({Service::auth,
                 "POST",
                 QStringLiteral("/auth/v1/otp"),
                 {},
                 QJsonObject{{QStringLiteral("email"), email}, {QStringLiteral("create_user"), true}},
                 {},
                 false});
}

BackendCall* BackendClient::verifyOtp(const QString& email, const QString& code) {
    auto* outer = new BackendCall(this);
    BackendCall* inner = send({Service::auth,
                               "POST",
                               QStringLiteral("/auth/v1/verify"),
                               {},
                               QJsonObject{{QStringLiteral("type"), QStringLiteral("email")},
                                           {QStringLiteral("email"), email},
                                           {QStringLiteral("token"), code}},
                               {},
                               false});
    // outer succeeds only after setSession, so its handlers already see the new session; a failure
    // of inner is passed on unchanged.
    inner->then(outer, [this, outer](const BackendResult& r) {
        if (!r.ok) return outer->fail(r.error);
        auto session = sessionFromAuthAnswer(r.data.toObject(), now_());
        if (!session)
            return outer->fail(AppError::format(QStringLiteral("The sign-in answer holds no session.")));
        setSession(std::move(session), AuthEvent::signedIn);
        outer->succeed(r.status, r.data);
    });
    return outer;
}

BackendCall* BackendClient::signOut() {
    const std::optional<AuthSession> old = session_;
    if (old) setSession(std::nullopt, AuthEvent::signedOut);
    // Already signed out: nothing is sent, and the call succeeds with 204 on the next turn of the
    // event loop.
    if (!old) return BackendCall::settled(this, BackendResult{true, 204, {}, {}});
    Outgoing out{Service::auth, "POST", QStringLiteral("/auth/v1/logout"), {}, QJsonValue(), {}, false};
    out.query.addQueryItem(QStringLiteral("scope"), QStringLiteral("local"));
    // This header is applied after dispatch sets its own Authorization, which would carry the
    // publishable key by now, so the old token is what reaches the backend.
    out.headers.insert("Authorization", "Bearer " + old->accessToken.toUtf8());
    auto* outer = new BackendCall(this);
    send(out)->then(outer, [outer](const BackendResult& r) {
        // The session is already gone here; a token the backend no longer knows is signed out too.
        if (r.ok || r.status == 401 || r.status == 403 || r.status == 404)
            return outer->succeed(r.status, {});
        outer->fail(r.error);
    });
    return outer;
}

BackendCall* BackendClient::refreshSession() {
    auto* outer = new BackendCall(this);
    // A separate call for each caller, finishing with the shared refresh's result, whether that
    // refresh was just started or already running.
    outer->follow(startRefresh());
    return outer;
}

BackendCall* BackendClient::startRefresh() {
    if (refreshing_) return refreshing_;
    if (!session_) {
        AppError e = AppError::badState(QStringLiteral("No session to refresh."));
        return BackendCall::settled(this, BackendResult{false, 0, {}, e});
    }
    // A pending scheduled refresh is superseded by this one; the handler below arms the timer
    // again through setSession or the retry.
    refreshTimer_.stop();
    Outgoing out{Service::auth,
                 "POST",
                 QStringLiteral("/auth/v1/token"),
                 {},
                 QJsonObject{{QStringLiteral("refresh_token"), session_->refreshToken}},
                 {},
                 false};
    out.query.addQueryItem(QStringLiteral("grant_type"), QStringLiteral("refresh_token"));
    refreshing_ = send(out);
    const QString refreshedToken = session_->refreshToken;
    refreshing_->then(this, [this, refreshedToken](const BackendResult& r) {
        refreshing_ = nullptr;
        // A sign-out or a new sign-in while the refresh ran wins over its answer.
        if (!session_ || session_->refreshToken != refreshedToken) return;
        if (r.ok) {
            if (auto s = sessionFromAuthAnswer(r.data.toObject(), now_())) {
                return setSession(std::move(s), AuthEvent::tokenRefreshed);
            }
        }
        // A 4xx means the refresh token was refused, so the session ends. Status 0 (no reply) or
        // 5xx keeps the session and retries in 10 s, and so does a 2xx whose answer holds no
        // session.
        if (r.status >= 400 && r.status < 500) return setSession(std::nullopt, AuthEvent::signedOut);
        refreshTimer_.start(_refreshRetryMs);  // backend unreachable: keep the session, try again
    });
    return refreshing_;
}

void BackendClient::restoreSession() {
    std::optional<AuthSession> stored;
    if (!config_.sessionFile.isEmpty()) stored = session_file::load(config_.sessionFile);
    // takeSession, not setSession: the file is not rewritten, and the signal below is sent even
    // when nothing was stored.
    takeSession(std::move(stored), AuthEvent::initialSession);
    emit authStateChanged(AuthEvent::initialSession);
    if (!session_) return;
    // With a 60 s margin, expiresAt 1000 and now 950, 940 <= 950, so the refresh starts at once;
    // at now 900 it is scheduled for 40 s later.
    if (session_->expiresWithin(now_(), config_.refreshMarginSecs)) {
        startRefresh();
    } else {
        scheduleRefresh();
    }
}

AppError BackendClient::signedOutError() {
    return AppError::badState(QStringLiteral("User not logged in."));
}

void BackendClient::takeSession(std::optional<AuthSession> session, AuthEvent event) {
    session_ = std::move(session);
    if (!session_) {
        // 0 when signed out; a refresh keeps the number; any other new session takes the next one,
        // so numbers are not reused while the client lives.
        signInId_ = 0;
    } else if (event != AuthEvent::tokenRefreshed) {
        signInId_ = ++lastSignInId_;
    }
}

void BackendClient::setSession(std::optional<AuthSession> session, AuthEvent event) {
    takeSession(std::move(session), event);
    if (!config_.sessionFile.isEmpty()) {
        if (session_) {
            session_file::save(config_.sessionFile, *session_);
        } else {
            session_file::remove(config_.sessionFile);
        }
    }
    scheduleRefresh();
    emit authStateChanged(event);
}

void BackendClient::scheduleRefresh() {
    refreshTimer_.stop();
    if (!session_) return;
    const qint64 dueIn = session_->expiresAt - config_.refreshMarginSecs - now_();
    // dueIn is clamped to 0..24 h so the milliseconds fit in int: expiresAt 5000, margin 60 and
    // now 1000 give 3940000 ms; an overdue session gives 0 and refreshes on the next event loop
    // turn.
    refreshTimer_.start(static_cast<int>(std::clamp<qint64>(dueIn, 0, 24 * 3600) * 1000));
}

BackendCall* BackendClient::invokeFunction(const QString& name, const QJsonValue& body,
                                           const QHash<QByteArray, QByteArray>& headers) {
    return send(
        {Service::functions, "POST", QStringLiteral("/functions/v1/") + name, {}, body, headers, true});
}

BackendCall* BackendClient::select(const QString& table, const RestQuery& query) {
    return send({Service::rest,
                 "GET",
                 QStringLiteral("/rest/v1/") + table,
                 query.toUrlQuery(),
                 QJsonValue(),
                 {},
                 true});
}

BackendCall* BackendClient::insert(const QString& table, const QJsonValue& rows) {
    return send({Service::rest,
                 "POST",
                 QStringLiteral("/rest/v1/") + table,
                 {},
                 rows,
                 {{"Prefer", "return=minimal"}},
                 true});
}

BackendCall* BackendClient::rpc(const QString& name, const QJsonObject& params) {
    return send({Service::rest, "POST", QStringLiteral("/rest/v1/rpc/") + name, {}, params, {}, true});
}

BackendCall* BackendClient::send(Outgoing out) {
    auto* call = new BackendCall(this);
    // Only a signed-in request whose token is within the margin waits; without a session it goes
    // out at once with the publishable key.
    if (out.needsFreshToken && session_ && session_->expiresWithin(now_(), config_.refreshMarginSecs)) {
        // Wait for the refresh (whatever its outcome) so the request carries the newest token, unless
        // its sign-in ended meanwhile: then it is not sent under whatever session exists now.
        startRefresh()->then(call, [this, out, call, madeUnder = signInId_](const BackendResult&) {
            // A refresh that could not reach the backend keeps the sign-in number, so the request
            // still goes with the old token. A sign-out, including one after a refused refresh, or
            // a new sign-in fails it with signedOutError.
            if (signInId_ != madeUnder) return call->fail(signedOutError());
            dispatch(out, call);
        });
        return call;
    }
    dispatch(out, call);
    return call;
}

void BackendClient::dispatch(const Outgoing& out, BackendCall* call) {
    QUrl url = config_.baseUrl;
    QString basePath = url.path();
    // A trailing slash is dropped so base path /x/ and /rest/v1/t join as /x/rest/v1/t.
    if (basePath.endsWith(QLatin1Char('/'))) basePath.chop(1);
    url.setPath(basePath + out.path);
    if (!out.query.isEmpty()) url.setQuery(out.query);

    QNetworkRequest req(url);
    const QByteArray key = config_.publishableKey.toUtf8();
    req.setRawHeader("apikey", key);
    req.setRawHeader("Authorization", "Bearer " + (session_ ? session_->accessToken.toUtf8() : key));
    req.setRawHeader("Accept", "application/json");
    const QByteArray body = _encodeBody(out.body);
    if (!body.isEmpty())
        req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // Extra headers are set last, so they replace any default above, such as Authorization.
    for (auto it = out.headers.cbegin(); it != out.headers.cend(); ++it)
        req.setRawHeader(it.key(), it.value());
    req.setTransferTimeout(config_.requestTimeoutMs);

    QNetworkReply* reply = nam_.sendCustomRequest(req, out.method, body);
    const Service service = out.service;
    connect(reply, &QNetworkReply::finished, call,
            [this, reply, service, call] { finishReply(reply, service, call); });
    // A call dropped by its owner must not leave the reply running.
    connect(call, &QObject::destroyed, reply, [reply] {
        if (reply->isRunning()) reply->abort();
    });
}

void BackendClient::finishReply(QNetworkReply* reply, Service service, BackendCall* call) {
    reply->deleteLater();
    const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No HTTP status means no response was read (a network error or a timeout), so the error is
    // built from the network layer's error.
    if (!statusAttr.isValid()) {
        return call->fail(appErrorFromNetwork(reply->error(), reply->errorString(), reply->url()));
    }
    const int status = statusAttr.toInt();
    const QJsonValue data = _decodeBody(reply->readAll());
    if (status >= 200 && status < 300) return call->succeed(status, data);

    AppError e;
    e.status = status;
    e.details = data;
    const QJsonObject obj = data.toObject();
    const QString reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    // Each service puts its error text under different keys. The message falls back to a text body
    // and then to the HTTP reason phrase, except for functions, which use the reason phrase only.
    switch (service) {
        case Service::functions:
            e.kind = AppError::Kind::function;
            e.message = reason;
            e.code = obj.value(QStringLiteral("code")).toVariant().toString();
            break;
        case Service::auth:
            e.kind = AppError::Kind::auth;
            e.message = _firstText(obj, {"msg", "error_description", "message", "error"});
            if (e.message.isEmpty()) e.message = data.isString() ? data.toString() : reason;
            e.code = _firstText(obj, {"error_code", "code", "error"});
            break;
        case Service::rest:
            e.kind = AppError::Kind::rest;
            e.message = _firstText(obj, {"message", "msg"});
            if (e.message.isEmpty()) e.message = data.isString() ? data.toString() : reason;
            e.code = _firstText(obj, {"code"});
            // For rest errors, details become the body's own "details" field rather than the whole
            // answer set above.
            e.details = obj.value(QStringLiteral("details"));
            break;
    }
    call->fail(e);
}
