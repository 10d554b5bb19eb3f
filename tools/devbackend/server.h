#pragma once

#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "settings.h"
#include "store.h"

namespace devbackend {

// Who makes a request: a signed-in user (a valid access token of a live session), the anonymous
// caller (the publishable key as bearer token), or a bad token.
struct Caller {
    enum class Kind { anon, user, bad } kind = Kind::anon;
    std::string userId;
    std::string email;
    std::string sessionId;
};

void sendJson(httplib::Response& res, int status, const nlohmann::json& body);
// False (and a 401 answer) unless the "apikey" header holds the publishable key.
bool checkApiKey(Context& ctx, const httplib::Request& req, httplib::Response& res);
Caller resolveCaller(Context& ctx, const httplib::Request& req);
// The request body as JSON: null when empty, none when it does not parse.
std::optional<nlohmann::json> jsonBody(const httplib::Request& req);

// A handler that runs only for requests with the right "apikey".
template <class F>
httplib::Server::Handler withApiKey(Context& ctx, F f) {
    return [&ctx, f](const httplib::Request& req, httplib::Response& res) {
        if (checkApiKey(ctx, req, res)) f(ctx, req, res);
    };
}

void registerAuthRoutes(httplib::Server& srv, Context& ctx);
void registerFunctionRoutes(httplib::Server& srv, Context& ctx);
void registerRestRoutes(httplib::Server& srv, Context& ctx);
void registerAdminRoutes(httplib::Server& srv, Context& ctx);

// The whole dev backend: open the store, apply the seed, serve on the loopback port.
class DevServer {
public:
    explicit DevServer(Settings settings);
    ~DevServer();

    // Binds the port (0: a free one). False with `error` filled when anything fails.
    bool start(std::string* error);
    int port() const { return port_; }
    // Serves until stop(); run() blocks, runInBackground() serves on its own thread.
    void run();
    void runInBackground();
    void stop();
    Context& context() { return ctx_; }

private:
    Context ctx_;
    httplib::Server srv_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace devbackend
