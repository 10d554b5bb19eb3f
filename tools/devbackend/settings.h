#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace devbackend {

struct Settings {
    std::string host = "127.0.0.1";
    int port = 54321;  // 0: any free port
    std::string dataDir = "devbackend-data";
    bool fresh = false;                                  // start from an empty database
    std::string publishableKey = "dev-publishable-key";  // the "apikey" every request must carry
    std::string jwtSecret = "dev-jwt-secret";            // signs the access tokens
    std::string adminToken;                              // empty: no admin endpoints
    int accessTokenTtlSecs = 3600;
    int otpTtlSecs = 600;
    std::string seedFile;  // JSON: {"maintenance_mode": bool, "servers": [...]}
    std::string wgProgram = "wg";
    std::string ipProgram = "ip";
};

// Reads the command line; secrets may also come from the environment (LARKSPIRE_DEV_JWT_SECRET,
// LARKSPIRE_DEV_ADMIN_TOKEN) so they need not show in the process list. Fills `error` on bad input.
std::optional<Settings> parseSettings(int argc, char** argv, std::string* error);
std::string usageText();

// The servers handed out when no seed file names any.
nlohmann::json defaultServers();

}  // namespace devbackend
