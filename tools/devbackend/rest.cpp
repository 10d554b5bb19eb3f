// Tables under /rest/v1/<table> in the REST query syntax (select=, <column>=eq.<value>,
// order=<column>.<asc|desc>[.nullsfirst|.nullslast], limit=, offset=) and remote procedures under
// /rest/v1/rpc/<name>. Every row is the signed-in user's own; column names come from the tables'
// fixed lists, values only ever travel as bound parameters.
#include <algorithm>
#include <map>
#include <sstream>

#include "peers.h"
#include "server.h"

namespace devbackend {

namespace {

using nlohmann::json;

// The type decides how filter text is parsed and how a stored cell is rendered. Booleans are
// stored as integers 0 and 1, and documents as JSON text.
enum class Col { text, integer, boolean, document };

// name is spliced directly into SQL text, so it only ever comes from the fixed lists in tables().
struct Column {
    const char* name;
    Col type;
};

// insertable lists the keys a POSTed row may carry. id and created_at are always generated by
// insertRows.
struct Table {
    std::vector<Column> columns;
    std::vector<std::string> insertable;  // empty: read only
};

// Built once as a function-local static. The table name is spliced into SQL too, and only names
// found in this map reach a query. Of the four tables, only support_tickets accepts inserts.
const std::map<std::string, Table>& tables() {
    static const std::map<std::string, Table> t = {
        {"wg_peers",
         {{{"id", Col::text},
           {"user_id", Col::text},
           {"device_id", Col::text},
           {"server_id", Col::text},
           {"tunnel_ip", Col::text},
           {"provision_status", Col::text},
           {"created_at", Col::text}},
          {}}},
        {"devices",
         {{{"id", Col::text},
           {"user_id", Col::text},
           {"name", Col::text},
           {"platform", Col::text},
           {"status", Col::text},
           {"wg_public_key", Col::text},
           {"timezone_offset_minutes", Col::integer},
           {"last_seen_at", Col::text},
           {"created_at", Col::text},
           {"kicked_at", Col::text}},
          {}}},
        {"notifications",
         {{{"id", Col::text},
           {"user_id", Col::text},
           {"type", Col::text},
           {"category", Col::text},
           {"title", Col::text},
           {"body", Col::text},
           {"is_read", Col::boolean},
           {"is_dismissed", Col::boolean},
           {"created_at", Col::text}},
          {}}},
        {"support_tickets",
         {{{"id", Col::text},
           {"user_id", Col::text},
           {"type", Col::text},
           {"category", Col::text},
           {"subject", Col::text},
           {"message", Col::text},
           {"attachments", Col::document},
           {"app_version", Col::text},
           {"diagnostics", Col::document},
           {"status", Col::text},
           {"created_at", Col::text}},
          {"user_id", "type", "category", "subject", "message", "attachments", "app_version", "diagnostics",
           "status"}}},
    };
    return t;
}

// Replies in the REST error shape: code, message, details and a null hint.
void restError(httplib::Response& res, int status, const std::string& code, const std::string& message,
               const json& details = nullptr) {
    sendJson(res, status, {{"code", code}, {"message", message}, {"details", details}, {"hint", nullptr}});
}

// Linear search by exact name. Null for unknown names, which callers report as 42703.
const Column* findColumn(const Table& t, const std::string& name) {
    for (const Column& c : t.columns) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

// Uses getline, so ",a" gives "" and "a", "a," gives only "a", and an empty string gives no parts.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string part;
    while (std::getline(in, part, sep)) out.push_back(part);
    return out;
}

// Booleans accept exactly "true" or "false". Integers must consume the whole text in base 10, so
// "12x" and "" fail while "-3" passes. Any other column takes the text unchanged.
std::optional<SqlValue> filterValue(const Column& c, const std::string& text) {
    switch (c.type) {
        case Col::boolean:
            if (text == "true") return SqlValue(std::int64_t{1});
            if (text == "false") return SqlValue(std::int64_t{0});
            return std::nullopt;
        case Col::integer: {
            char* end = nullptr;
            const long long n = std::strtoll(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0') return std::nullopt;
            return SqlValue(static_cast<std::int64_t>(n));
        }
        default:
            return SqlValue(text);
    }
}

// SQL NULL becomes JSON null for every type. A document that no longer parses is also returned as
// null instead of failing the request.
json cellJson(const Column& c, const SqlValue& v) {
    if (std::holds_alternative<std::nullptr_t>(v)) return nullptr;
    if (c.type == Col::boolean) return std::get<std::int64_t>(v) != 0;
    if (c.type == Col::document) {
        auto parsed = json::parse(std::get<std::string>(v), nullptr, false);
        return parsed.is_discarded() ? json(nullptr) : parsed;
    }
    return sqlToJson(v);
}

// Whose rows a caller sees: a user their own, an anonymous caller none (as row-level security does).
bool callerAllowed(const Caller& c, httplib::Response& res) {
    // Only a bad token is refused here. An anonymous caller passes and later matches user_id = '',
    // which yields no rows.
    if (c.kind == Caller::Kind::bad) {
        restError(res, 401, "PGRST301", "JWT is invalid or expired");
        return false;
    }
    return true;
}

// Example: select=id,title&is_read=eq.false&order=created_at.desc&limit=10 on notifications builds
// SELECT id, title FROM notifications WHERE user_id = ? AND is_read = ? ORDER BY created_at DESC,
// rowid DESC LIMIT ? OFFSET ? with parameters user id, 0, 10, 0.
void selectRows(Context& ctx, const std::string& name, const Table& t, const Caller& caller,
                const httplib::Request& req, httplib::Response& res) {
    std::vector<const Column*> cols;
    const std::string select = req.has_param("select") ? req.get_param_value("select") : "*";
    for (const std::string& raw : split(select, ',')) {
        // A select item of " *" is treated the same as "*".
        const std::string col = raw == " *" ? "*" : raw;
        if (col == "*") {
            // "*" may be mixed with names. A column listed twice is selected twice, but the row
            // object keeps one key for it.
            for (const Column& c : t.columns) cols.push_back(&c);
        } else if (const Column* c = findColumn(t, col)) {
            cols.push_back(c);
        } else {
            return restError(res, 400, "42703", "column " + name + "." + col + " does not exist");
        }
    }
    // Reached for an empty select such as "select=", which splits into no parts.
    if (cols.empty()) return restError(res, 400, "PGRST100", "select names no column");

    std::string sql = "SELECT ";
    for (size_t i = 0; i < cols.size(); ++i) sql += (i ? ", " : "") + std::string(cols[i]->name);
    sql += " FROM " + name + " WHERE user_id = ?";
    // The caller's id is always the first bound parameter. Anonymous callers bind an empty string.
    std::vector<SqlValue> params = {caller.kind == Caller::Kind::user ? caller.userId : std::string()};
    std::string order;
    std::optional<std::int64_t> limit, offset;
    // Every parameter other than select, limit, offset and order must name a column. Each such
    // filter adds one more AND condition.
    for (const auto& [key, value] : req.params) {
        if (key == "select") continue;
        if (key == "limit" || key == "offset") {
            char* end = nullptr;
            const long long n = std::strtoll(value.c_str(), &end, 10);
            // Negative numbers and trailing characters are rejected.
            if (value.empty() || *end != '\0' || n < 0)
                return restError(res, 400, "PGRST100", key + " must be a number");
            (key == "limit" ? limit : offset) = n;
            continue;
        }
        if (key == "order") {
            for (const std::string& term : split(value, ',')) {
                const auto parts = split(term, '.');
                // The first dotted part must be a column. Later parts are modifiers, e.g.
                // "created_at.desc.nullslast" becomes created_at DESC NULLS LAST.
                const Column* c = parts.empty() ? nullptr : findColumn(t, parts[0]);
                if (!c)
                    return restError(res, 400, "42703", "column " + name + "." + term + " does not exist");
                std::string clause = c->name;
                for (size_t i = 1; i < parts.size(); ++i) {
                    if (parts[i] == "asc")
                        clause += " ASC";
                    else if (parts[i] == "desc")
                        clause += " DESC";
                    else if (parts[i] == "nullslast")
                        clause += " NULLS LAST";
                    else if (parts[i] == "nullsfirst")
                        clause += " NULLS FIRST";
                    else
                        return restError(res, 400, "PGRST100", "\"failed to parse order (" + term + ")\"");
                }
                order += (order.empty() ? "" : ", ") + clause;
            }
            continue;
        }
        const Column* c = findColumn(t, key);
        if (!c) return restError(res, 400, "42703", "column " + name + "." + key + " does not exist");
        // Only the eq. operator is accepted. The rest of the value after "eq." is parsed by the
        // column's type.
        if (value.rfind("eq.", 0) != 0) {
            return restError(res, 400, "PGRST100",
                             "\"failed to parse filter (" + value + ")\" (only eq. is served)");
        }
        const auto v = filterValue(*c, value.substr(3));
        if (!v) return restError(res, 400, "22P02", "invalid input syntax for " + std::string(c->name));
        sql += " AND " + std::string(c->name) + " = ?";
        params.push_back(*v);
    }
    // Rows made in the same millisecond keep their insertion order.
    sql += " ORDER BY " + (order.empty() ? std::string() : order + ", ") + "rowid DESC";
    // A missing limit binds -1, which SQLite treats as no upper bound. For example, offset=20
    // alone gives LIMIT -1 OFFSET 20.
    if (limit || offset) {
        sql += " LIMIT ? OFFSET ?";
        params.emplace_back(limit.value_or(-1));
        params.emplace_back(offset.value_or(0));
    }
    std::string err;
    const auto rows = ctx.db->query(sql, params, &err);
    if (!rows) return restError(res, 500, "XX000", err);
    json out = json::array();
    for (const auto& r : *rows) {
        json row = json::object();
        // Result cells arrive in the order of cols, so r[i] belongs to cols[i].
        for (size_t i = 0; i < cols.size(); ++i) row[cols[i]->name] = cellJson(*cols[i], r[i]);
        out.push_back(row);
    }
    sendJson(res, 200, out);
}

// Checks and builds every row's statement before running any, so a rejected key or value inserts
// nothing. The statements then run in order, and the first database error stops the rest.
void insertRows(Context& ctx, const std::string& name, const Table& t, const Caller& caller,
                const httplib::Request& req, httplib::Response& res) {
    if (t.insertable.empty()) return restError(res, 405, "PGRST205", "table " + name + " is read only");
    if (caller.kind != Caller::Kind::user) {
        return restError(res, 401, "42501",
                         "new row violates row-level security policy for table \"" + name + "\"");
    }
    const auto body = jsonBody(req);
    if (!body || !(body->is_object() || body->is_array()))
        return restError(res, 400, "PGRST102", "Empty or invalid json");
    // A single object is wrapped, so one row and an array are handled alike.
    const json rows = body->is_array() ? *body : json::array({*body});
    std::vector<std::pair<std::string, std::vector<SqlValue>>> statements;
    json inserted = json::array();
    for (const json& row : rows) {
        if (!row.is_object()) return restError(res, 400, "PGRST102", "Each row must be an object");
        std::string cols = "id, created_at", marks = "?, ?";
        // id and created_at are generated here and are not in insertable, so a client cannot set
        // them.
        const std::string id = newUuid(), created = ctx.nowIso();
        std::vector<SqlValue> params = {id, created};
        bool hasUser = false;
        json out = {{"id", id}, {"created_at", created}};
        for (const auto& [key, value] : row.items()) {
            if (std::find(t.insertable.begin(), t.insertable.end(), key) == t.insertable.end()) {
                return restError(res, 400, "PGRST204",
                                 "Could not find the '" + key + "' column of '" + name + "'");
            }
            const Column* c = findColumn(t, key);
            // A client may name user_id only as its own id. Any other value, or a non-string, is
            // refused with 403.
            if (key == "user_id") {
                if (!value.is_string() || value.get<std::string>() != caller.userId) {
                    return restError(res, 403, "42501",
                                     "new row violates row-level security policy for table \"" + name + "\"");
                }
                hasUser = true;
            }
            // Document columns store any JSON, including null, as its dump text. Other columns
            // take only strings or null, so numbers and booleans are rejected.
            if (c->type == Col::document) {
                params.emplace_back(value.dump());
            } else if (value.is_null()) {
                params.emplace_back(nullptr);
            } else if (value.is_string()) {
                params.emplace_back(value.get<std::string>());
            } else {
                return restError(res, 400, "22P02", "invalid input syntax for column " + key);
            }
            cols += ", " + key;
            marks += ", ?";
            out[key] = value;
        }
        // When the row omits user_id, it is filled from the caller, so every inserted row belongs
        // to the signed-in user.
        if (!hasUser) {
            cols += ", user_id";
            marks += ", ?";
            params.emplace_back(caller.userId);
            out["user_id"] = caller.userId;
        }
        statements.push_back(
            {"INSERT INTO " + name + " (" + cols + ") VALUES (" + marks + ")", std::move(params)});
        inserted.push_back(out);
    }
    for (const auto& [sql, params] : statements) {
        std::string err;
        if (!ctx.db->query(sql, params, &err)) return restError(res, 400, "23502", err);
    }
    // With Prefer return=representation the reply echoes each row with its generated fields.
    // Otherwise it is an empty 201.
    if (req.get_header_value("Prefer").find("return=representation") != std::string::npos) {
        return sendJson(res, 201, inserted);
    }
    res.status = 201;
}

void rpcError(httplib::Response& res, int status, const std::string& code, const std::string& message) {
    restError(res, status, code, message);
}

// p_limit defaults to 100 and is clamped to 1..500, so 0 becomes 1 and 1000 becomes 500. A
// non-integer such as 5.5 or "5" is refused.
void sessionHistory(Context& ctx, const Caller& caller, const json& args, httplib::Response& res) {
    std::int64_t limit = 100;
    if (args.contains("p_limit")) {
        if (!args["p_limit"].is_number_integer())
            return rpcError(res, 400, "22023", "p_limit must be a whole number");
        limit = std::clamp<std::int64_t>(args["p_limit"].get<std::int64_t>(), 1, 500);
    }
    const auto rows = ctx.db->query(
        "SELECT id, server_name, server_region, started_at, ended_at, duration_secs, bytes_in, bytes_out, "
        "status, "
        "disconnect_reason FROM vpn_sessions WHERE user_id = ? ORDER BY started_ms DESC, rowid DESC LIMIT ?",
        {caller.userId, limit});
    // These names follow the SELECT's column order, so they pair with r[i] by position.
    static const char* names[] = {"id",       "server_name",      "server_region", "started_at",
                                  "ended_at", "duration_secs",    "bytes_in",      "bytes_out",
                                  "status",   "disconnect_reason"};
    json out = json::array();
    for (const auto& r : *rows) {
        json row = json::object();
        for (size_t i = 0; i < r.size(); ++i) row[names[i]] = sqlToJson(r[i]);
        out.push_back(row);
    }
    sendJson(res, 200, out);
}

// Characters, not bytes: the app's name field counts what the user typed.
size_t utf8Length(const std::string& s) {
    // Counts every byte that is not a continuation byte (10xxxxxx). A two-byte "é" therefore
    // counts as one character.
    return static_cast<size_t>(std::count_if(
        s.begin(), s.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; }));
}

// Writes the error into res itself and returns none, so callers only need to return.
std::optional<std::string> deviceArg(const json& args, httplib::Response& res) {
    if (!args.contains("p_device_id") || !args["p_device_id"].is_string()) {
        rpcError(res, 400, "22023", "p_device_id is required");
        return std::nullopt;
    }
    return args["p_device_id"].get<std::string>();
}

void renameDevice(Context& ctx, const Caller& caller, const json& args, httplib::Response& res) {
    const auto id = deviceArg(args, res);
    if (!id) return;
    if (!args.contains("p_name") || !args["p_name"].is_string())
        return rpcError(res, 400, "22023", "p_name is required");
    std::string name = args["p_name"].get<std::string>();
    // Trims spaces, tabs, CRs and LFs at both ends, e.g. "  Laptop \n" becomes "Laptop". An
    // all-whitespace name becomes empty and is refused.
    const auto b = name.find_first_not_of(" \t\r\n"), e = name.find_last_not_of(" \t\r\n");
    name = b == std::string::npos ? "" : name.substr(b, e - b + 1);
    if (name.empty() || utf8Length(name) > 80)
        return rpcError(res, 400, "22023", "A device name has 1 to 80 characters");
    ctx.db->query("UPDATE devices SET name = ? WHERE id = ? AND user_id = ?", {name, *id, caller.userId});
    // user_id is part of the WHERE clause, so another user's device reads as not found. changes()
    // counts rows from this UPDATE because the route holds ctx.mu.
    if (ctx.db->changes() == 0) return rpcError(res, 404, "P0002", "device not found");
    res.status = 204;
}

// The owner check comes first, through the key lookup. The device is then marked revoked with
// kicked_at set, and each of its peers is queued for removal from its server using the device's
// key. Finally its peer rows are deleted.
void revokeDevice(Context& ctx, const Caller& caller, const json& args, httplib::Response& res) {
    const auto id = deviceArg(args, res);
    if (!id) return;
    const auto dev =
        ctx.db->query("SELECT wg_public_key FROM devices WHERE id = ? AND user_id = ?", {*id, caller.userId});
    if (!dev || dev->empty()) return rpcError(res, 404, "P0002", "device not found");
    ctx.db->query("UPDATE devices SET status = 'revoked', kicked_at = ? WHERE id = ?", {ctx.nowIso(), *id});
    // Its peers leave their servers, so a revoked device cannot use a tunnel it set up before.
    if (const auto peers = ctx.db->query("SELECT id, server_id FROM wg_peers WHERE device_id = ?", {*id})) {
        for (const auto& r : *peers) {
            // A peer whose server cannot be found gets no wg removal, but its row is still deleted
            // below.
            if (const auto server = findServer(ctx, std::get<std::string>(r[1]))) {
                // Queued on the provisioner's worker, so the wg call may finish after this reply
                // has been sent.
                ctx.peers->remove(*server, std::get<std::string>(dev->front()[0]));
            }
        }
    }
    ctx.db->query("DELETE FROM wg_peers WHERE device_id = ?", {*id});
    res.status = 204;
}

}  // namespace

// Registers three routes, each behind withApiKey: GET and POST on a table, and POST on a
// procedure. Handlers hold ctx.mu while resolving the caller and querying, so they run one at a
// time against the store.
void registerRestRoutes(httplib::Server& srv, Context& ctx) {
    srv.Get(R"(/rest/v1/([a-z_]+))",
            withApiKey(ctx, [](Context& cx, const httplib::Request& req, httplib::Response& res) {
                const std::string name = req.matches[1].str();
                const auto it = tables().find(name);
                if (it == tables().end())
                    return restError(res, 404, "42P01", "relation \"" + name + "\" does not exist");
                // The lock is taken only after the table lookup, so an unknown table is answered
                // without waiting.
                std::lock_guard lock(cx.mu);
                const Caller caller = resolveCaller(cx, req);
                if (callerAllowed(caller, res)) selectRows(cx, name, it->second, caller, req, res);
            }));
    srv.Post(R"(/rest/v1/([a-z_]+))",
             withApiKey(ctx, [](Context& cx, const httplib::Request& req, httplib::Response& res) {
                 const std::string name = req.matches[1].str();
                 const auto it = tables().find(name);
                 if (it == tables().end())
                     return restError(res, 404, "42P01", "relation \"" + name + "\" does not exist");
                 std::lock_guard lock(cx.mu);
                 const Caller caller = resolveCaller(cx, req);
                 if (callerAllowed(caller, res)) insertRows(cx, name, it->second, caller, req, res);
             }));
    srv.Post(R"(/rest/v1/rpc/([a-z_]+))",
             withApiKey(ctx, [](Context& cx, const httplib::Request& req, httplib::Response& res) {
                 using Rpc = void (*)(Context&, const Caller&, const json&, httplib::Response&);
                 static const std::map<std::string, Rpc> rpcs = {{"get_session_history", sessionHistory},
                                                                 {"rename_device", renameDevice},
                                                                 {"revoke_device", revokeDevice}};
                 const auto it = rpcs.find(req.matches[1].str());
                 if (it == rpcs.end())
                     return rpcError(res, 404, "PGRST202",
                                     "Could not find the function " + req.matches[1].str());
                 const auto body = jsonBody(req);
                 // An empty body parses as null and is passed on as {}. Arrays and scalars are
                 // refused.
                 if (!body || !(body->is_object() || body->is_null()))
                     return rpcError(res, 400, "PGRST102", "Invalid json");
                 std::lock_guard lock(cx.mu);
                 const Caller caller = resolveCaller(cx, req);
                 if (!callerAllowed(caller, res)) return;
                 // Unlike table reads, every procedure needs a signed-in user, so an anonymous
                 // caller gets 401.
                 if (caller.kind != Caller::Kind::user)
                     return rpcError(res, 401, "42501", "permission denied: sign in first");
                 it->second(cx, caller, body->is_null() ? json::object() : *body, res);
             }));
}

}  // namespace devbackend
