// The edge functions under /functions/v1/<name>. Errors answer {"code", "message"}; a missing or bad
// sign-in is 401 "UNAUTHORIZED".
#include "peers.h"
#include "server.h"

namespace devbackend {

namespace {

using nlohmann::json;

// Error shape for edge functions, {"code", "message"}, which differs from the auth routes' shape.
void fnError(httplib::Response& res, int status, const std::string& code, const std::string& message) {
    sendJson(res, status, {{"code", code}, {"message", message}});
}

// Bundle handed to every function. The caller is resolved once while ctx.mu is held, and the
// parsed body is held by value. The reference members are valid only during the dispatching
// lambda's call.
struct Call {
    Context& ctx;
    const httplib::Request& req;
    httplib::Response& res;
    Caller caller;
    json body;
};

// Writes the 401 itself, so a false return means the caller just returns. Kind bad, a token that
// was rejected, gets "Invalid JWT"; every other non-user kind gets "Missing authorization".
bool needUser(Call& c) {
    if (c.caller.kind == Caller::Kind::user) return true;
    fnError(c.res, 401, "UNAUTHORIZED",
            c.caller.kind == Caller::Kind::bad ? "Invalid JWT" : "Missing authorization");
    return false;
}

// Accepts only a present, non-empty string. On any other value the 400 is already written, so the
// caller returns without sending again; countMember follows the same contract.
std::optional<std::string> textMember(Call& c, const char* name) {
    if (c.body.is_object() && c.body.contains(name) && c.body[name].is_string() &&
        !c.body[name].get<std::string>().empty()) {
        return c.body[name].get<std::string>();
    }
    fnError(c.res, 400, "BAD_REQUEST", std::string("\"") + name + "\" is required");
    return std::nullopt;
}

// Needs an integer of 0 or more: 0 and 42 pass, while -1, 12.5 and "5" get a 400.
std::optional<std::int64_t> countMember(Call& c, const char* name) {
    if (c.body.is_object() && c.body.contains(name) && c.body[name].is_number_integer() &&
        c.body[name].get<std::int64_t>() >= 0) {
        return c.body[name].get<std::int64_t>();
    }
    fnError(c.res, 400, "BAD_REQUEST", std::string("\"") + name + "\" must be a whole number of at least 0");
    return std::nullopt;
}

void getAppConfig(Call& c) {
    // maintenance_mode reads as false when the config has no such entry.
    sendJson(c.res, 200, {{"config", {{"maintenance_mode", configValue(c.ctx, "maintenance_mode", false)}}}});
}

// Copies only the seven listed keys of each configured server, so other server fields stay out of
// the listing. id mirrors location_code, or is "" when it is missing.
void listServers(Call& c) {
    json servers = json::array();
    for (const auto& s : configValue(c.ctx, "servers", json::array())) {
        json out = json::object();
        for (const char* k :
             {"location_code", "name", "region_code", "ping_target", "current_load", "capacity", "tags"}) {
            if (s.contains(k)) out[k] = s[k];
        }
        out["id"] = s.value("location_code", "");
        servers.push_back(out);
    }
    sendJson(c.res, 200, {{"servers", servers}});
}

json peerAnswer(const json& server, const std::string& peerId, const std::string& tunnelIp,
                const std::string& provision) {
    const std::string status = provision == "provisioned" ? "active"
                               : provision == "failed"    ? "error"
                                                          : "pending";
    return {{"status", status},
            {"provision_status", provision},
            {"peer_id", peerId},
            {"tunnel_ip", tunnelIp + "/32"},
            {"dns", server.value("dns", json::array())},
            {"allowed_ips", json::array({"0.0.0.0/0"})},
            {"endpoint", server.value("endpoint", "")},
            {"server_public_key", server.value("server_public_key", "")},
            {"persistent_keepalive", server.value("persistent_keepalive", 25)},
            {"mtu", server.value("mtu", 1280)}};
}

// Returns the existing non-failed peer for this device, server and user unchanged. Otherwise it
// allocates the next free tunnel address, inserts a row and answers with the new peer. A failed
// peer is skipped here, so a retry gets a fresh one.
void createOrGetPeer(Call& c) {
    if (!needUser(c)) return;
    const auto deviceId = textMember(c, "device_id");
    if (!deviceId) return;
    const auto location = textMember(c, "location_code");
    if (!location) return;
    const auto dev = c.ctx.db->query("SELECT wg_public_key, status FROM devices WHERE id = ? AND user_id = ?",
                                     {*deviceId, c.caller.userId});
    if (!dev || dev->empty()) return fnError(c.res, 404, "DEVICE_NOT_FOUND", "Device not found");
    // Any device status other than exactly "active" is answered as revoked.
    if (std::get<std::string>(dev->front()[1]) != "active")
        return fnError(c.res, 403, "DEVICE_REVOKED", "Device was revoked");
    const auto server = findServer(c.ctx, *location);
    if (!server) return fnError(c.res, 404, "SERVER_NOT_FOUND", "Unknown server");

    const auto existing = c.ctx.db->query(
        "SELECT id, tunnel_ip, provision_status FROM wg_peers WHERE device_id = ? AND server_id = ? AND "
        "user_id = ? "
        "AND provision_status <> 'failed'",
        {*deviceId, *location, c.caller.userId});
    if (existing && !existing->empty()) {
        const auto& r = existing->front();
        return sendJson(c.res, 200,
                        peerAnswer(*server, std::get<std::string>(r[0]), std::get<std::string>(r[1]),
                                   std::get<std::string>(r[2])));
    }
    // Addresses of every peer on this server count as taken, whatever their user or status,
    // including failed ones.
    std::vector<std::string> used;
    if (const auto rows =
            c.ctx.db->query("SELECT tunnel_ip FROM wg_peers WHERE server_id = ?", {*location})) {
        for (const auto& r : *rows) used.push_back(std::get<std::string>(r[0]));
    }
    const auto ip = nextTunnelIp(server->value("tunnel_subnet", "10.66.0.0/24"), used);
    if (!ip) return fnError(c.res, 503, "SERVER_FULL", "No tunnel address left on this server");

    // A real WireGuard server is provisioned in the background; "manual" waits for the admin; the
    // rest hand out the configured peer at once.
    const bool real = server->contains("wg");
    const std::string mode = server->value("provision", "instant");
    // A server with a "wg" entry or with provision "manual" starts as pending; every other server,
    // including one with no provision key, starts provisioned.
    const std::string provision = real || mode == "manual" ? "pending" : "provisioned";
    const std::string peerId = newUuid();
    c.ctx.db->query(
        "INSERT INTO wg_peers (id, user_id, device_id, server_id, tunnel_ip, provision_status, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {peerId, c.caller.userId, *deviceId, *location, *ip, provision, c.ctx.nowIso()});
    // Only servers with a "wg" entry are handed to ctx.peers, together with the device's stored
    // public key.
    if (real) c.ctx.peers->add(peerId, *server, std::get<std::string>(dev->front()[0]), *ip);
    sendJson(c.res, 200, peerAnswer(*server, peerId, *ip, provision));
}

// The peer must belong to both the given device and the signed-in user. If the server has since
// left the config, server_name falls back to the location code and server_region to "".
void startSession(Call& c) {
    if (!needUser(c)) return;
    const auto peerId = textMember(c, "peer_id");
    if (!peerId) return;
    const auto deviceId = textMember(c, "device_id");
    if (!deviceId) return;
    const auto peer =
        c.ctx.db->query("SELECT server_id FROM wg_peers WHERE id = ? AND device_id = ? AND user_id = ?",
                        {*peerId, *deviceId, c.caller.userId});
    if (!peer || peer->empty()) return fnError(c.res, 404, "PEER_NOT_FOUND", "Peer not found");
    const std::string location = std::get<std::string>(peer->front()[0]);
    const json server = findServer(c.ctx, location).value_or(json::object());
    const std::string id = newUuid();
    // The start is stored both as ISO text and as milliseconds. endSession uses the millisecond
    // value to compute the duration, and getEntitlement uses it to filter by day.
    const std::int64_t ms = c.ctx.nowMillis();
    c.ctx.db->query(
        "INSERT INTO vpn_sessions (id, user_id, device_id, peer_id, server_name, server_region, started_at, "
        "started_ms, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'active')",
        {id, c.caller.userId, *deviceId, *peerId, server.value("name", location),
         server.value("region_code", ""), isoFromMillis(ms), ms});
    c.ctx.db->query("UPDATE devices SET last_seen_at = ? WHERE id = ?", {isoFromMillis(ms), *deviceId});
    sendJson(c.res, 200, {{"session_id", id}});
}

// A tunnel that lost its health ended the session against the user's will: it is recorded as failed.
std::string closedSessionStatus(const std::string& reason) {
    return reason == "tunnel_unhealthy" ? "failed" : "ended";
}

// Validates all four members before touching the database, so a bad request writes nothing.
void endSession(Call& c) {
    if (!needUser(c)) return;
    const auto sessionId = textMember(c, "session_id");
    if (!sessionId) return;
    const auto bytesIn = countMember(c, "bytes_in");
    if (!bytesIn) return;
    const auto bytesOut = countMember(c, "bytes_out");
    if (!bytesOut) return;
    const auto reason = textMember(c, "disconnect_reason");
    if (!reason) return;
    const auto rows =
        c.ctx.db->query("SELECT started_ms, status FROM vpn_sessions WHERE id = ? AND user_id = ?",
                        {*sessionId, c.caller.userId});
    if (!rows || rows->empty()) return fnError(c.res, 404, "SESSION_NOT_FOUND", "Session not found");
    // Closing twice keeps the first close: a retried call must not overwrite the figures.
    if (std::get<std::string>(rows->front()[1]) == "active") {
        const std::int64_t ms = c.ctx.nowMillis();
        c.ctx.db->query(
            "UPDATE vpn_sessions SET ended_at = ?, duration_secs = ?, bytes_in = ?, bytes_out = ?, status = "
            "?, "
            "disconnect_reason = ? WHERE id = ?",
            {isoFromMillis(ms), (ms - std::get<std::int64_t>(rows->front()[0])) / 1000, *bytesIn, *bytesOut,
             closedSessionStatus(*reason), *reason, *sessionId});
    }
    sendJson(c.res, 200, {{"ok", true}});
}

// A device is matched by user and WireGuard public key. Registering a known key again refreshes
// its name, platform, offset and last_seen_at, sets it back to active and clears kicked_at,
// without a new notification. Only a first registration inserts a security notification.
void registerDevice(Call& c) {
    if (!needUser(c)) return;
    const auto key = textMember(c, "wg_public_key");
    if (!key) return;
    if (!isWireGuardKey(*key))
        return fnError(c.res, 400, "INVALID_PUBLIC_KEY", "wg_public_key is not a WireGuard key");
    const std::string name = c.body.value("device_name", "Unknown Device");
    const std::string platform = c.body.value("platform", "desktop");
    const json tz = c.body.value("timezone_offset_minutes", json(nullptr));
    // An absent or non-integer timezone_offset_minutes is stored as NULL.
    const SqlValue tzValue = tz.is_number_integer() ? SqlValue(tz.get<std::int64_t>()) : SqlValue(nullptr);
    const std::string now = c.ctx.nowIso();
    const auto rows = c.ctx.db->query("SELECT id FROM devices WHERE user_id = ? AND wg_public_key = ?",
                                      {c.caller.userId, *key});
    if (rows && !rows->empty()) {
        const std::string id = std::get<std::string>(rows->front()[0]);
        c.ctx.db->query(
            "UPDATE devices SET name = ?, platform = ?, timezone_offset_minutes = ?, last_seen_at = ?, "
            "status = 'active', "
            "kicked_at = NULL WHERE id = ?",
            {name, platform, tzValue, now, id});
        return sendJson(c.res, 200, {{"device_id", id}});
    }
    const std::string id = newUuid();
    c.ctx.db->query(
        "INSERT INTO devices (id, user_id, name, platform, status, wg_public_key, timezone_offset_minutes, "
        "last_seen_at, "
        "created_at) VALUES (?, ?, ?, ?, 'active', ?, ?, ?, ?)",
        {id, c.caller.userId, name, platform, *key, tzValue, now, now});
    c.ctx.db->query(
        "INSERT INTO notifications (id, user_id, type, category, title, body, created_at) VALUES (?, ?, "
        "'security_new_device', 'security', 'New device', ?, ?)",
        {newUuid(), c.caller.userId, name + " was added to your account.", now});
    sendJson(c.res, 200, {{"device_id", id}});
}

void getEntitlement(Call& c) {
    if (!needUser(c)) return;
    // Integer division rounds down to the start of the current UTC day: 90000000 ms becomes
    // 86400000. COALESCE turns the sums to 0 when no session started since then.
    const std::int64_t dayStart = c.ctx.nowMillis() / 86400000 * 86400000;  // UTC midnight
    const auto rows = c.ctx.db->query(
        "SELECT COALESCE(SUM(bytes_in), 0), COALESCE(SUM(bytes_out), 0), COUNT(*) FROM vpn_sessions "
        "WHERE user_id = ? AND started_ms >= ?",
        {c.caller.userId, dayStart});
    const auto& r = rows->front();
    sendJson(c.res, 200,
             {{"usage",
               {{"today",
                 {{"bytes_in", sqlToJson(r[0])},
                  {"bytes_out", sqlToJson(r[1])},
                  {"session_count", sqlToJson(r[2])}}}}}});
}

// Needs the exact string "DELETE" in "confirm". The peer lookup runs before the users row is
// deleted, because it joins wg_peers to devices to read each public key.
void deleteAccount(Call& c) {
    if (!needUser(c)) return;
    if (!c.body.is_object() || c.body.value("confirm", "") != "DELETE") {
        return fnError(c.res, 400, "CONFIRMATION_REQUIRED",
                       "Send \"confirm\": \"DELETE\" to delete the account");
    }
    // The account's peers leave their WireGuard servers too.
    if (const auto peers = c.ctx.db->query("SELECT p.server_id, d.wg_public_key FROM wg_peers p JOIN devices "
                                           "d ON d.id = p.device_id WHERE p.user_id = ?",
                                           {c.caller.userId})) {
        for (const auto& r : *peers) {
            // Peers on servers no longer present in the config are skipped.
            if (const auto server = findServer(c.ctx, std::get<std::string>(r[0]))) {
                c.ctx.peers->remove(*server, std::get<std::string>(r[1]));
            }
        }
    }
    c.ctx.db->query("DELETE FROM users WHERE id = ?", {c.caller.userId});
    sendJson(c.res, 200, {{"deleted", true}});
}

using Fn = void (*)(Call&);

// A function-local static, built on the first call; C++11 and later initialize it once, even with
// concurrent callers.
const std::map<std::string, Fn>& functionTable() {
    static const std::map<std::string, Fn> table = {
        {"get_app_config", getAppConfig},
        {"list_servers", listServers},
        {"create_or_get_peer", createOrGetPeer},
        {"start_session", startSession},
        {"end_session", endSession},
        {"register_device", registerDevice},
        {"get_entitlement", getEntitlement},
        {"delete_account", deleteAccount},
    };
    return table;
}

}  // namespace

void registerFunctionRoutes(httplib::Server& srv, Context& ctx) {
    // The path part matches only lowercase letters and underscores. An unknown name gets a 404
    // before the body is parsed, and a body that is not JSON gets a 400.
    srv.Post(R"(/functions/v1/([a-z_]+))",
             withApiKey(ctx, [](Context& cx, const httplib::Request& req, httplib::Response& res) {
                 const auto it = functionTable().find(req.matches[1].str());
                 if (it == functionTable().end()) return fnError(res, 404, "NOT_FOUND", "Function not found");
                 const auto body = jsonBody(req);
                 if (!body) return fnError(res, 400, "BAD_REQUEST", "The body is not JSON");
                 // The lock is held for the whole function, so each function runs alone relative
                 // to every other holder of ctx.mu.
                 std::lock_guard lock(cx.mu);
                 Call call{cx, req, res, resolveCaller(cx, req), *body};
                 it->second(call);
             }));
}

}  // namespace devbackend
