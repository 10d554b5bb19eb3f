// Sign-in by e-mail one-time code, refresh-token grant and logout, in the hosted auth service's
// shapes: answers carry "access_token", "refresh_token", "expires_in", "expires_at" and "user";
// errors carry "code" (the status), "error_code" and "msg".
#include <sodium.h>

#include <fstream>
#include <iostream>

#include "jwt.h"
#include "server.h"

namespace devbackend {

namespace {

using nlohmann::json;

// Writes the error shape described in the file's header, repeating the HTTP status inside the body
// as "code". Every early return in the handlers below goes through here, so the status and the
// body always match.
void authError(httplib::Response& res, int status, const std::string& errorCode, const std::string& msg) {
    sendJson(res, status, {{"code", status}, {"error_code", errorCode}, {"msg", msg}});
}

// Only a loose shape check. It needs exactly one '@' with at least one character on each side, no
// space, tab, CR or LF, and at most 254 characters. For example, "a@b" passes, while "@b", "a@",
// "a@b@c" and "a b@c" fail.
bool plausibleEmail(const std::string& e) {
    const size_t at = e.find('@');
    return e.size() <= 254 && at != std::string::npos && at > 0 && at + 1 < e.size() &&
           e.find('@', at + 1) == std::string::npos && e.find_first_of(" \t\r\n") == std::string::npos;
}

std::string lower(std::string s) {
    for (char& ch : s) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return s;
}

// The user object in the answers of verify, refresh and the user endpoint. aud and role are fixed
// to "authenticated", and the provider is always "email".
json userJson(const std::string& id, const std::string& email, const std::string& createdAt) {
    return {{"id", id},       {"aud", "authenticated"},  {"role", "authenticated"},
            {"email", email}, {"created_at", createdAt}, {"app_metadata", {{"provider", "email"}}}};
}

// Issues a refresh token for `sessionId` and an access token, as the auth answer.
json issueTokens(Context& ctx, const std::string& userId, const std::string& email,
                 const std::string& createdAt, const std::string& sessionId) {
    // The refresh token is 32 random bytes in unpadded URL-safe base64. Only its SHA-256 hex is
    // stored, so the plain value exists only in this answer, and postToken must hash what the
    // client sends before looking it up.
    const std::string refresh = base64UrlEncode(randomBytes(32));
    ctx.db->query("INSERT INTO refresh_tokens (token_hash, session_id) VALUES (?, ?)",
                  {sha256Hex(refresh), sessionId});
    const std::int64_t now = ctx.nowSecs();
    // With now = 1000 and accessTokenTtlSecs = 3600, exp is 4600, and the answer reports
    // expires_in 3600 and expires_at 4600.
    const std::int64_t exp = now + ctx.settings.accessTokenTtlSecs;
    const json claims = {{"sub", userId},          {"email", email}, {"role", "authenticated"},
                         {"aud", "authenticated"}, {"iat", now},     {"exp", exp},
                         {"session_id", sessionId}};
    return {{"access_token", jwtSign(claims, ctx.settings.jwtSecret)},
            {"token_type", "bearer"},
            {"expires_in", ctx.settings.accessTokenTtlSecs},
            {"expires_at", exp},
            {"refresh_token", refresh},
            {"user", userJson(userId, email, createdAt)}};
}

// Validates and lowercases the email, then finds the user or creates one (unless create_user is
// false). It retires any outstanding code, stores a fresh six-digit one and writes it to the
// outbox file and stdout. The answer is an empty JSON object.
void postOtp(Context& ctx, const httplib::Request& req, httplib::Response& res) {
    const auto body = jsonBody(req);
    if (!body || !body->is_object() || !(*body)["email"].is_string()) {
        return authError(res, 400, "validation_failed", "An email address is required");
    }
    const std::string email = lower((*body)["email"].get<std::string>());
    if (!plausibleEmail(email))
        return authError(res, 400, "validation_failed", "Unable to validate email address: invalid format");
    const bool create = body->value("create_user", true);

    // Holding ctx.mu across the lookup, the possible insert and the code replacement serializes
    // this handler with every other one that takes the same lock.
    std::lock_guard lock(ctx.mu);
    auto rows = ctx.db->query("SELECT id FROM users WHERE email = ?", {email});
    std::string userId;
    if (rows && !rows->empty()) {
        userId = std::get<std::string>(rows->front()[0]);
    } else if (!create) {
        return authError(res, 422, "otp_disabled", "Signups not allowed for otp");
    } else {
        userId = newUuid();
        ctx.db->query("INSERT INTO users (id, email, created_at) VALUES (?, ?, ?)",
                      {userId, email, ctx.nowIso()});
    }
    char code[8];
    // randombytes_uniform(1000000) gives 0 to 999999 without modulo bias. "%06u" pads it to six
    // digits, so 4217 becomes "004217"; six digits plus the terminator fit in the 8-byte buffer.
    std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(randombytes_uniform(1000000)));
    // Only the newest code is good; earlier ones stop working.
    ctx.db->query("UPDATE otp_codes SET used = 1 WHERE user_id = ?", {userId});
    // The stored hash is of userId + ":" + code, so the same digits for two users hash
    // differently; postVerify rebuilds this string from the submitted token. expires_at is
    // absolute seconds, nowSecs plus otpTtlSecs.
    ctx.db->query("INSERT INTO otp_codes (user_id, code_hash, expires_at) VALUES (?, ?, ?)",
                  {userId, sha256Hex(userId + ":" + code), ctx.nowSecs() + ctx.settings.otpTtlSecs});
    // No mail is sent: the code goes to the outbox file and the console.
    std::ofstream(ctx.outboxPath, std::ios::app)
        << json{{"email", email}, {"code", code}, {"sent_at", ctx.nowIso()}}.dump() << "\n";
    std::cout << "sign-in code for " << email << ": " << code << std::endl;
    sendJson(res, 200, json::object());
}

// Exchanges an email and a code for a new session and tokens. An unknown address and a wrong or
// stale code get the identical 403 answer, so the response does not tell them apart.
void postVerify(Context& ctx, const httplib::Request& req, httplib::Response& res) {
    const auto body = jsonBody(req);
    if (!body || !body->is_object() || !(*body)["email"].is_string() || !(*body)["token"].is_string()) {
        return authError(res, 400, "validation_failed", "Verify requires an email and a token");
    }
    // type defaults to "email" when absent. Only "email", "magiclink" and "signup" are accepted.
    const std::string type = body->value("type", "email");
    if (type != "email" && type != "magiclink" && type != "signup") {
        return authError(res, 400, "validation_failed", "Verify requires a verification type");
    }
    const std::string email = lower((*body)["email"].get<std::string>());
    const std::string token = (*body)["token"].get<std::string>();

    std::lock_guard lock(ctx.mu);
    const auto users = ctx.db->query("SELECT id, created_at FROM users WHERE email = ?", {email});
    if (!users || users->empty())
        return authError(res, 403, "otp_expired", "Token has expired or is invalid");
    const std::string userId = std::get<std::string>(users->front()[0]);
    const std::string createdAt = std::get<std::string>(users->front()[1]);
    // Only the newest unused, unexpired code is compared; ORDER BY id DESC picks the latest
    // insert. Because postOtp marks older codes used, an earlier code fails even if it has not
    // expired.
    const auto codes = ctx.db->query(
        "SELECT id, code_hash FROM otp_codes WHERE user_id = ? AND used = 0 AND expires_at > ? ORDER BY id "
        "DESC LIMIT 1",
        {userId, ctx.nowSecs()});
    if (!codes || codes->empty() ||
        !constantTimeEquals(std::get<std::string>(codes->front()[1]), sha256Hex(userId + ":" + token))) {
        return authError(res, 403, "otp_expired", "Token has expired or is invalid");
    }
    // Marking the code used before issuing tokens lets each code succeed once.
    ctx.db->query("UPDATE otp_codes SET used = 1 WHERE id = ?", {codes->front()[0]});
    // Each successful verify opens a new auth_sessions row and leaves the user's earlier sessions
    // as they are.
    const std::string sessionId = newUuid();
    ctx.db->query("INSERT INTO auth_sessions (id, user_id, created_at) VALUES (?, ?, ?)",
                  {sessionId, userId, ctx.nowIso()});
    sendJson(res, 200, issueTokens(ctx, userId, email, createdAt, sessionId));
}

// grant_type is read from the query string and the token from the JSON body. The join walks from
// token to session to user.
void postToken(Context& ctx, const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("grant_type") != "refresh_token") {
        return authError(res, 400, "unsupported_grant_type", "unsupported_grant_type");
    }
    const auto body = jsonBody(req);
    if (!body || !body->is_object() || !(*body)["refresh_token"].is_string()) {
        return authError(res, 400, "validation_failed", "A refresh_token is required");
    }
    const std::string hash = sha256Hex((*body)["refresh_token"].get<std::string>());

    std::lock_guard lock(ctx.mu);
    const auto rows = ctx.db->query(
        "SELECT r.session_id, r.revoked, s.revoked, u.id, u.email, u.created_at FROM refresh_tokens r "
        "JOIN auth_sessions s ON s.id = r.session_id JOIN users u ON u.id = s.user_id WHERE r.token_hash = ?",
        {hash});
    // Column 2 is s.revoked. A token whose session was revoked, for example by logout, answers
    // exactly like an unknown token.
    if (!rows || rows->empty() || std::get<std::int64_t>(rows->front()[2]) != 0) {
        return authError(res, 400, "refresh_token_not_found",
                         "Invalid Refresh Token: Refresh Token Not Found");
    }
    const auto& r = rows->front();
    const std::string sessionId = std::get<std::string>(r[0]);
    if (std::get<std::int64_t>(r[1]) != 0) {
        // A refresh token used twice: someone else may hold it, so the whole session ends.
        ctx.db->query("UPDATE auth_sessions SET revoked = 1 WHERE id = ?", {sessionId});
        return authError(res, 400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
    }
    // Rotation: the presented token is marked revoked and issueTokens inserts a new one on the
    // same session. Presenting the old token again therefore takes the reuse branch above.
    ctx.db->query("UPDATE refresh_tokens SET revoked = 1 WHERE token_hash = ?", {hash});
    sendJson(res, 200,
             issueTokens(ctx, std::get<std::string>(r[3]), std::get<std::string>(r[4]),
                         std::get<std::string>(r[5]), sessionId));
}

// "local" revokes only the caller's session; "global", the default when the parameter is absent,
// revokes all of the user's sessions; "others" revokes all but the caller's. Success is 204 with
// no body, and an unknown scope changes nothing.
void postLogout(Context& ctx, const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(ctx.mu);
    const Caller c = resolveCaller(ctx, req);
    if (c.kind != Caller::Kind::user)
        return authError(res, 401, "no_authorization", "This endpoint requires a valid Bearer token");
    const std::string scope = req.has_param("scope") ? req.get_param_value("scope") : "global";
    if (scope == "local") {
        ctx.db->query("UPDATE auth_sessions SET revoked = 1 WHERE id = ?", {c.sessionId});
    } else if (scope == "global") {
        ctx.db->query("UPDATE auth_sessions SET revoked = 1 WHERE user_id = ?", {c.userId});
    } else if (scope == "others") {
        ctx.db->query("UPDATE auth_sessions SET revoked = 1 WHERE user_id = ? AND id <> ?",
                      {c.userId, c.sessionId});
    } else {
        return authError(res, 400, "validation_failed", "Unsupported logout scope");
    }
    res.status = 204;
}

void getUser(Context& ctx, const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(ctx.mu);
    const Caller c = resolveCaller(ctx, req);
    if (c.kind != Caller::Kind::user)
        return authError(res, 401, "bad_jwt", "invalid JWT: unable to parse or verify signature");
    const auto rows = ctx.db->query("SELECT created_at FROM users WHERE id = ?", {c.userId});
    // If the users row is gone, created_at falls back to an empty string while id and email still
    // come from the resolved caller.
    sendJson(
        res, 200,
        userJson(c.userId, c.email, rows && !rows->empty() ? std::get<std::string>(rows->front()[0]) : ""));
}

}  // namespace

// Every handler is passed through withApiKey before being attached to its fixed path under
// /auth/v1.
void registerAuthRoutes(httplib::Server& srv, Context& ctx) {
    srv.Post("/auth/v1/otp", withApiKey(ctx, postOtp));
    srv.Post("/auth/v1/verify", withApiKey(ctx, postVerify));
    srv.Post("/auth/v1/token", withApiKey(ctx, postToken));
    srv.Post("/auth/v1/logout", withApiKey(ctx, postLogout));
    srv.Get("/auth/v1/user", withApiKey(ctx, getUser));
}

}  // namespace devbackend
