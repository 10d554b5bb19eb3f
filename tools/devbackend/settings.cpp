/*
 * Turns the command line into a Settings value: the struct's defaults come first, then the two
 * secrets from the environment, then each flag in order, so a later flag overrides an earlier one
 * and a flag overrides the environment. Parsing stops at the first bad argument, with `error`
 * saying which one. The file also holds the usage text and the built-in server list, which
 * applySeed stores when the database keeps no "servers" entry.
 */
#include "settings.h"

#include <cstdlib>

namespace devbackend {

std::string usageText() {
    return "usage: larkspire_devbackend [--host 127.0.0.1] [--port N|0] [--data-dir DIR] [--fresh]\n"
           "         [--seed FILE.json] [--publishable-key KEY] [--jwt-secret S] [--admin-token T]\n"
           "         [--access-ttl SECS] [--otp-ttl SECS] [--wg PROGRAM] [--ip PROGRAM]\n"
           "The database is DIR/devbackend.sqlite (kept unless --fresh); sign-in codes go to "
           "DIR/outbox.jsonl.\n";
}

std::optional<Settings> parseSettings(int argc, char** argv, std::string* error) {
    Settings s;
    // The environment is read before the loop, so --jwt-secret or --admin-token on the command
    // line still win.
    if (const char* v = std::getenv("LARKSPIRE_DEV_JWT_SECRET")) s.jwtSecret = v;
    if (const char* v = std::getenv("LARKSPIRE_DEV_ADMIN_TOKEN")) s.adminToken = v;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the following argv entry and moves past it, so a value is never read as a flag; a
        // flag given last with no value fails, e.g. "--host needs a value".
        auto next = [&](std::string& out) {
            if (i + 1 >= argc) {
                *error = arg + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        // The whole value must be base-10 digits within lo..hi: "80x" stops strtol at 'x' and
        // fails.
        auto nextInt = [&](int& out, int lo, int hi) {
            std::string v;
            if (!next(v)) return false;
            char* end = nullptr;
            const long n = std::strtol(v.c_str(), &end, 10);
            // The empty check is needed because strtol on "" returns 0 with `end` at the
            // terminator, which would pass for --port's range of 0..65535.
            if (v.empty() || *end != '\0' || n < lo || n > hi) {
                *error = arg + ": not a number in " + std::to_string(lo) + ".." + std::to_string(hi);
                return false;
            }
            out = static_cast<int>(n);
            return true;
        };
        bool ok = true;
        if (arg == "--host") {
            ok = next(s.host);
        } else if (arg == "--port") {
            ok = nextInt(s.port, 0, 65535);
        } else if (arg == "--data-dir") {
            ok = next(s.dataDir);
        } else if (arg == "--fresh") {
            s.fresh = true;
        } else if (arg == "--seed") {
            ok = next(s.seedFile);
        } else if (arg == "--publishable-key") {
            ok = next(s.publishableKey);
        } else if (arg == "--jwt-secret") {
            ok = next(s.jwtSecret);
        } else if (arg == "--admin-token") {
            ok = next(s.adminToken);
        } else if (arg == "--access-ttl") {
            // The upper bound 86400 * 30 is 2,592,000 seconds, thirty days.
            ok = nextInt(s.accessTokenTtlSecs, 1, 86400 * 30);
        } else if (arg == "--otp-ttl") {
            ok = nextInt(s.otpTtlSecs, 1, 86400);
        } else if (arg == "--wg") {
            ok = next(s.wgProgram);
        } else if (arg == "--ip") {
            ok = next(s.ipProgram);
        } else {
            *error = "unknown argument " + arg;
            ok = false;
        }
        if (!ok) return std::nullopt;
    }
    // Checked after every source has been applied, so it covers the default, the environment and
    // the flag alike; the default "dev-jwt-secret" has 14 characters and passes.
    if (s.jwtSecret.size() < 8) {
        *error = "the JWT secret must have at least 8 characters";
        return std::nullopt;
    }
    return s;
}

nlohmann::json defaultServers() {
    using nlohmann::json;
    // Each entry shares the same ping target, capacity 100, MTU 1280, keepalive 25 and "instant"
    // provisioning; only the code, name, region, load, tags, endpoint and subnet differ.
    auto server = [](const char* code, const char* name, const char* region, int load, const json& tags,
                     const char* endpoint, const char* subnet) {
        return json{{"location_code", code},
                    {"name", name},
                    {"region_code", region},
                    {"ping_target", "127.0.0.1"},
                    {"current_load", load},
                    {"capacity", 100},
                    {"tags", tags},
                    {"endpoint", endpoint},
                    // A placeholder key: configured peers are handed out, nothing is provisioned.
                    {"server_public_key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
                    {"dns", json::array({"10.0.0.1"})},
                    {"tunnel_subnet", subnet},
                    {"mtu", 1280},
                    {"persistent_keepalive", 25},
                    {"provision", "instant"}};
    };
    // The two entries use different loopback ports and different /24 tunnel subnets, and
    // findServer matches on location_code, so each code here must be distinct.
    return json::array({server("de-fra", "Germany - Frankfurt am Main", "DE", 35, json::array({"streaming"}),
                               "127.0.0.1:51820", "10.66.1.0/24"),
                        server("sg-sin", "Singapore", "SG", 60, json::array({"gaming"}), "127.0.0.1:51821",
                               "10.66.2.0/24")});
}

}  // namespace devbackend
