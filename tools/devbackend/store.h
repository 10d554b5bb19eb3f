#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "db.h"
#include "settings.h"

namespace devbackend {

class PeerProvisioner;

// Everything a request handler works on. One lock serialises the handlers (cpp-httplib runs them on
// several threads); SQLite itself is opened serialised as well.
struct Context {
    Settings settings;
    std::unique_ptr<Db> db;
    std::recursive_mutex mu;
    std::function<std::int64_t()> nowSecs;
    std::function<std::int64_t()> nowMillis;
    std::unique_ptr<PeerProvisioner> peers;
    std::string outboxPath;

    std::string nowIso();
};

// Creates the tables when missing; with `fresh`, the file is removed first.
std::unique_ptr<Db> openStore(const std::string& path, bool fresh, std::string* error);

// A random UUID (version 4) text.
std::string newUuid();
// Unix milliseconds as ISO-8601 UTC with milliseconds ("2024-05-01T10:00:00.000Z").
std::string isoFromMillis(std::int64_t millis);

// Settings kept in the database: "maintenance_mode" and the server list.
nlohmann::json configValue(Context& ctx, const std::string& key, const nlohmann::json& fallback);
void setConfigValue(Context& ctx, const std::string& key, const nlohmann::json& value);

// Reads the seed file (when given) into the stored configuration; servers default when none is kept.
bool applySeed(Context& ctx, std::string* error);

// A server of the list by its location code.
std::optional<nlohmann::json> findServer(Context& ctx, const std::string& locationCode);

// The text of an SQL value, JSON of a row.
nlohmann::json sqlToJson(const SqlValue& v);

// A WireGuard public key: base64 of exactly 32 bytes (44 characters).
bool isWireGuardKey(const std::string& text);

}  // namespace devbackend
