/*
 * Provides the helpers every route handler uses: JSON replies, the API key check, turning a bearer
 * token into a Caller, and body parsing. It also runs the DevServer lifecycle. start must succeed
 * before run or runInBackground: it creates the data directory, opens and seeds the store, starts
 * the peer provisioner, registers the route groups on srv_ and binds the port. All handlers share
 * ctx_, whose clocks the constructor installs, and stop ends the listen loop and joins a
 * background thread if one exists.
 */
#include "server.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "jwt.h"
#include "peers.h"

namespace devbackend {

void sendJson(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    // A 204 with a null body goes out with no content or content type.
    if (body.is_null() && status == 204) return;
    res.set_content(body.dump(), "application/json");
}

bool checkApiKey(Context& ctx, const httplib::Request& req, httplib::Response& res) {
    // Compares the apikey header with the publishable key. A missing header reads as empty.
    if (constantTimeEquals(req.get_header_value("apikey"), ctx.settings.publishableKey)) return true;
    sendJson(res, 401, {{"message", "Invalid API key"}, {"hint", "Double check the apikey header."}});
    return false;
}

Caller resolveCaller(Context& ctx, const httplib::Request& req) {
    Caller c;
    const std::string auth = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    if (auth.compare(0, prefix.size(), prefix) != 0) return c;  // no token: anonymous
    const std::string token = auth.substr(prefix.size());
    // The publishable key sent as a bearer token counts as anonymous, not as a bad token.
    if (constantTimeEquals(token, ctx.settings.publishableKey)) return c;
    // Set before verification, so every later return reports a bad token: a failed signature, an
    // expired token, missing sub or session_id claims, or no live session.
    c.kind = Caller::Kind::bad;
    const auto claims = jwtVerify(token, ctx.settings.jwtSecret, ctx.nowSecs());
    if (!claims || !(*claims)["sub"].is_string() || !(*claims)["session_id"].is_string()) return c;
    // A signed-out session or a deleted user makes its unexpired tokens worthless too.
    const auto rows = ctx.db->query(
        "SELECT u.email FROM auth_sessions s JOIN users u ON u.id = s.user_id "
        "WHERE s.id = ? AND s.user_id = ? AND s.revoked = 0",
        {(*claims)["session_id"].get<std::string>(), (*claims)["sub"].get<std::string>()});
    if (!rows || rows->empty()) return c;
    c.kind = Caller::Kind::user;
    c.userId = (*claims)["sub"].get<std::string>();
    c.sessionId = (*claims)["session_id"].get<std::string>();
    c.email = std::get<std::string>(rows->front()[0]);
    return c;
}

std::optional<nlohmann::json> jsonBody(const httplib::Request& req) {
    // An empty body is JSON null, not an error. Each caller decides whether null is acceptable.
    if (req.body.empty()) return nlohmann::json(nullptr);
    auto v = nlohmann::json::parse(req.body, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

DevServer::DevServer(Settings settings) {
    ctx_.settings = std::move(settings);
    ctx_.nowMillis = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // Seconds are derived from nowMillis, so replacing nowMillis moves both clocks together.
    ctx_.nowSecs = [this] { return ctx_.nowMillis() / 1000; };
}

DevServer::~DevServer() {
    stop();
    ctx_.peers.reset();  // joins the provisioning worker before the store closes
}

bool DevServer::start(std::string* error) {
    std::error_code ec;
    std::filesystem::create_directories(ctx_.settings.dataDir, ec);
    if (ec) {
        *error = "cannot create " + ctx_.settings.dataDir + ": " + ec.message();
        return false;
    }
    ::chmod(ctx_.settings.dataDir.c_str(), 0700);  // the outbox holds sign-in codes
    ctx_.outboxPath = ctx_.settings.dataDir + "/outbox.jsonl";
    // fresh also clears the outbox, so it starts empty alongside the recreated store.
    if (ctx_.settings.fresh) std::filesystem::remove(ctx_.outboxPath, ec);
    ctx_.db = openStore(ctx_.settings.dataDir + "/devbackend.sqlite", ctx_.settings.fresh, error);
    if (!ctx_.db) return false;
    if (!applySeed(ctx_, error)) return false;
    // Created after the store opens, because its worker writes provisioning results through
    // ctx_.db.
    ctx_.peers = std::make_unique<PeerProvisioner>(ctx_);

    srv_.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        sendJson(res, 500, {{"code", "INTERNAL"}, {"message", "internal error"}});
    });
    registerAuthRoutes(srv_, ctx_);
    registerFunctionRoutes(srv_, ctx_);
    registerRestRoutes(srv_, ctx_);
    registerAdminRoutes(srv_, ctx_);

    // Port 0 asks for any free port and port_ then holds the chosen one. A failed bind leaves
    // port_ at -1 or below.
    if (ctx_.settings.port == 0) {
        port_ = srv_.bind_to_any_port(ctx_.settings.host);
    } else {
        port_ = srv_.bind_to_port(ctx_.settings.host, ctx_.settings.port) ? ctx_.settings.port : -1;
    }
    if (port_ <= 0) {
        *error = "cannot listen on " + ctx_.settings.host + ":" + std::to_string(ctx_.settings.port);
        return false;
    }
    return true;
}

void DevServer::run() {
    srv_.listen_after_bind();
}

void DevServer::runInBackground() {
    // The port is bound already: connections made before the loop starts wait in the backlog.
    thread_ = std::thread([this] { run(); });
}

void DevServer::stop() {
    // Makes a running listen_after_bind return, so run() ends and a background thread can be
    // joined.
    srv_.stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace devbackend
