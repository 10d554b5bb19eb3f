// Operator endpoints for tests and the demo, served only to loopback callers that present the
// admin token (a setting; without one they do not exist):
//   POST /admin/maintenance      {"maintenance_mode": bool}
//   POST /admin/servers          {"servers": [...]}
//   POST /admin/peer_status      {"peer_id": "...", "provision_status": "pending|provisioned|failed"}
//   POST /admin/notifications    {"email": "...", "type", "category", "title", "body", "is_read",
//                                 "is_dismissed", "created_at"}
#include "jwt.h"
#include "server.h"

namespace devbackend {

namespace {

using nlohmann::json;

// IPv6 loopback matches only as the exact string "::1"; any IPv4 address starting with "127."
// counts as loopback.
bool isLoopback(const std::string& addr) {
    return addr == "127.0.0.1" || addr == "::1" || addr.rfind("127.", 0) == 0;
}

// Wraps a route body so it runs only for a loopback caller whose Authorization header equals
// "Bearer " plus the admin token, and only with a parsed JSON object body; the body then runs
// under ctx.mu, so admin handlers run one at a time over the config and database.
template <class F>
httplib::Server::Handler adminOnly(Context& ctx, F f) {
    return [&ctx, f](const httplib::Request& req, httplib::Response& res) {
        const std::string expected = "Bearer " + ctx.settings.adminToken;
        if (!isLoopback(req.remote_addr) ||
            !constantTimeEquals(req.get_header_value("Authorization"), expected)) {
            // Both failures give the same 403, and the body is not parsed until both checks pass.
            return sendJson(res, 403, {{"code", "FORBIDDEN"}, {"message", "admin token required"}});
        }
        const auto body = jsonBody(req);
        if (!body || !body->is_object())
            return sendJson(res, 400, {{"code", "BAD_REQUEST"}, {"message", "JSON object expected"}});
        // Taken only after validation, so rejected requests never wait on the lock.
        std::lock_guard lock(ctx.mu);
        f(ctx, *body, res);
    };
}

void bad(httplib::Response& res, const std::string& message) {
    sendJson(res, 400, {{"code", "BAD_REQUEST"}, {"message", message}});
}

}  // namespace

void registerAdminRoutes(httplib::Server& srv, Context& ctx) {
    // With no admin token configured, none of the admin routes are registered.
    if (ctx.settings.adminToken.empty()) return;
    srv.Post("/admin/maintenance", adminOnly(ctx, [](Context& cx, const json& body, httplib::Response& res) {
                 // A missing key, or a non-boolean value such as 1 or "true", is refused.
                 if (!body.contains("maintenance_mode") || !body["maintenance_mode"].is_boolean()) {
                     return bad(res, "maintenance_mode must be true or false");
                 }
                 setConfigValue(cx, "maintenance_mode", body["maintenance_mode"]);
                 sendJson(res, 200, {{"ok", true}});
             }));
    srv.Post("/admin/servers", adminOnly(ctx, [](Context& cx, const json& body, httplib::Response& res) {
                 if (!body.contains("servers") || !body["servers"].is_array())
                     return bad(res, "servers must be a list");
                 // Every entry is checked before anything is stored, so one bad entry leaves the
                 // stored list unchanged.
                 for (const auto& s : body["servers"]) {
                     if (!s.is_object() || !s.contains("location_code") || !s["location_code"].is_string()) {
                         return bad(res, "every server needs a text location_code");
                     }
                 }
                 setConfigValue(cx, "servers", body["servers"]);
                 sendJson(res, 200, {{"ok", true}});
             }));
    srv.Post("/admin/peer_status", adminOnly(ctx, [](Context& cx, const json& body, httplib::Response& res) {
                 // A missing or unlisted status is rejected before the database is touched.
                 const std::string status = body.value("provision_status", "");
                 if (status != "pending" && status != "provisioned" && status != "failed") {
                     return bad(res, "provision_status must be pending, provisioned or failed");
                 }
                 cx.db->query("UPDATE wg_peers SET provision_status = ? WHERE id = ?",
                              {status, body.value("peer_id", "")});
                 // No row was changed, which is reported as an unknown peer.
                 if (cx.db->changes() == 0)
                     return sendJson(res, 404, {{"code", "NOT_FOUND"}, {"message", "no such peer"}});
                 sendJson(res, 200, {{"ok", true}});
             }));
    srv.Post(
        "/admin/notifications", adminOnly(ctx, [](Context& cx, const json& body, httplib::Response& res) {
            // The user is found by email; front()[0] below is that row's id column.
            const auto user = cx.db->query("SELECT id FROM users WHERE email = ?", {body.value("email", "")});
            if (!user || user->empty())
                return sendJson(res, 404, {{"code", "NOT_FOUND"}, {"message", "no such user"}});
            // Flags are checked before the insert, so a bad flag writes nothing; absent flags
            // store 0.
            for (const char* flag : {"is_read", "is_dismissed"}) {
                if (body.contains(flag) && !body[flag].is_boolean())
                    return bad(res, std::string(flag) + " must be true or false");
            }
            const std::string id = newUuid();
            // Missing fields take defaults: type info, category general, an empty title and body,
            // and the current time for created_at.
            cx.db->query(
                "INSERT INTO notifications (id, user_id, type, category, title, body, is_read, is_dismissed, "
                "created_at) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {id, user->front()[0], body.value("type", "info"), body.value("category", "general"),
                 body.value("title", ""), body.value("body", ""),
                 std::int64_t{body.value("is_read", false) ? 1 : 0},
                 std::int64_t{body.value("is_dismissed", false) ? 1 : 0},
                 body.value("created_at", cx.nowIso())});
            // The new notification's generated id is returned to the caller.
            sendJson(res, 200, {{"id", id}});
        }));
}

}  // namespace devbackend
