/*
 * Keeps the dev backend's state in one SQLite file. openStore creates the tables, and applySeed
 * then writes the seed file's values into the config table, adding the default servers when none
 * are stored. Config values are stored as JSON text and read back by configValue, which falls back
 * to a given value when a row is missing or does not parse; findServer searches the stored server
 * list. The remaining helpers make random v4 UUIDs, ISO-8601 UTC timestamps and JSON from SQL
 * values, and check WireGuard keys with libsodium.
 */
#include "store.h"

#include <sodium.h>

#include <cstdio>
#include <ctime>
#include <fstream>

#include "jwt.h"

namespace devbackend {

namespace {

// Every table is created IF NOT EXISTS, so reopening a kept database leaves its rows alone. The
// UNIQUE pairs allow each key only once per user and each tunnel address only once per server.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS config (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS otp_codes (
  id INTEGER PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  code_hash TEXT NOT NULL, expires_at INTEGER NOT NULL, used INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS auth_sessions (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  revoked INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS refresh_tokens (
  token_hash TEXT PRIMARY KEY, session_id TEXT NOT NULL REFERENCES auth_sessions(id) ON DELETE CASCADE,
  revoked INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT, platform TEXT, status TEXT NOT NULL, wg_public_key TEXT NOT NULL,
  timezone_offset_minutes INTEGER, last_seen_at TEXT, created_at TEXT NOT NULL, kicked_at TEXT,
  UNIQUE (user_id, wg_public_key));
CREATE TABLE IF NOT EXISTS wg_peers (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE, server_id TEXT NOT NULL,
  tunnel_ip TEXT NOT NULL, provision_status TEXT NOT NULL, created_at TEXT NOT NULL,
  UNIQUE (server_id, tunnel_ip));
CREATE TABLE IF NOT EXISTS vpn_sessions (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  device_id TEXT NOT NULL, peer_id TEXT NOT NULL, server_name TEXT, server_region TEXT,
  started_at TEXT NOT NULL, started_ms INTEGER NOT NULL, ended_at TEXT, duration_secs INTEGER,
  bytes_in INTEGER NOT NULL DEFAULT 0, bytes_out INTEGER NOT NULL DEFAULT 0, status TEXT NOT NULL,
  disconnect_reason TEXT);
CREATE TABLE IF NOT EXISTS notifications (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  type TEXT, category TEXT, title TEXT, body TEXT, is_read INTEGER NOT NULL DEFAULT 0,
  is_dismissed INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS support_tickets (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  type TEXT, category TEXT, subject TEXT, message TEXT, attachments TEXT, app_version TEXT,
  diagnostics TEXT, status TEXT, created_at TEXT NOT NULL);
)sql";

}  // namespace

// Goes through ctx.nowMillis, so a clock set on the context also drives every stored timestamp.
std::string Context::nowIso() {
    return isoFromMillis(nowMillis());
}

std::unique_ptr<Db> openStore(const std::string& path, bool fresh, std::string* error) {
    // The "-wal" and "-shm" side files are removed as well, so an old journal is not applied to
    // the new file; the results of remove are not checked, so files that do not exist are simply
    // skipped.
    if (fresh) {
        std::remove(path.c_str());
        std::remove((path + "-wal").c_str());
        std::remove((path + "-shm").c_str());
    }
    auto db = std::make_unique<Db>(path);
    if (!db->ok()) {
        *error = "cannot open " + path + ": " + db->openError();
        return nullptr;
    }
    // If the schema script fails, null is returned and the unique_ptr closes the database.
    if (!db->execScript(kSchema, error)) return nullptr;
    return db;
}

std::string newUuid() {
    unsigned char b[16];
    randombytes_buf(b, sizeof b);
    // Sets the version nibble to 4 and the variant bits to 10: a byte 6 of 0xA7 becomes 0x47, and
    // a byte 8 of 0xFF becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    // 32 hex digits plus the terminator written by sodium_bin2hex.
    char hex[33];
    sodium_bin2hex(hex, sizeof hex, b, sizeof b);
    const std::string h(hex);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
           h.substr(20, 12);
}

std::string isoFromMillis(std::int64_t millis) {
    // Whole seconds go to gmtime_r and the remainder fills the milliseconds field: 61005 gives 61
    // seconds and ".005".
    const std::time_t secs = static_cast<std::time_t>(millis / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis % 1000));
    return buf;
}

nlohmann::json configValue(Context& ctx, const std::string& key, const nlohmann::json& fallback) {
    // A failed query or a missing row both give the fallback, and so does stored text that does
    // not parse, because parse is called without exceptions and then returns a discarded value.
    const auto rows = ctx.db->query("SELECT value FROM config WHERE key = ?", {key});
    if (!rows || rows->empty()) return fallback;
    auto v = nlohmann::json::parse(std::get<std::string>(rows->front()[0]), nullptr, false);
    return v.is_discarded() ? fallback : v;
}

void setConfigValue(Context& ctx, const std::string& key, const nlohmann::json& value) {
    // Upsert: each key keeps a single row that is rewritten in place, and the value is stored as
    // dumped JSON so any JSON type reads back.
    ctx.db->query(
        "INSERT INTO config (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        {key, value.dump()});
}

// A seed changes only the keys it names, and with no seed file the kept configuration stays as it
// is. maintenance_mode is stored before servers is checked, so a seed with a bad servers entry
// still leaves its maintenance_mode written.
bool applySeed(Context& ctx, std::string* error) {
    if (!ctx.settings.seedFile.empty()) {
        std::ifstream in(ctx.settings.seedFile);
        if (!in) {
            *error = "cannot read seed file " + ctx.settings.seedFile;
            return false;
        }
        const auto seed = nlohmann::json::parse(in, nullptr, false);
        if (!seed.is_object()) {
            *error = "seed file is not a JSON object";
            return false;
        }
        if (seed.contains("maintenance_mode")) {
            if (!seed["maintenance_mode"].is_boolean()) {
                *error = "seed: maintenance_mode must be true or false";
                return false;
            }
            setConfigValue(ctx, "maintenance_mode", seed["maintenance_mode"]);
        }
        if (seed.contains("servers")) {
            if (!seed["servers"].is_array()) {
                *error = "seed: servers must be a list";
                return false;
            }
            setConfigValue(ctx, "servers", seed["servers"]);
        }
    }
    // The defaults are stored only when no readable "servers" value exists; an empty list from a
    // seed is not null, so it is kept.
    if (configValue(ctx, "servers", nullptr).is_null()) setConfigValue(ctx, "servers", defaultServers());
    return true;
}

std::optional<nlohmann::json> findServer(Context& ctx, const std::string& locationCode) {
    // Entries that are not objects are skipped, and the first entry with a matching location_code
    // is returned.
    for (const auto& s : configValue(ctx, "servers", nlohmann::json::array())) {
        if (s.is_object() && s.value("location_code", "") == locationCode) return s;
    }
    return std::nullopt;
}

nlohmann::json sqlToJson(const SqlValue& v) {
    // Any value that is not null, an integer or a double is read as a string.
    if (std::holds_alternative<std::nullptr_t>(v)) return nullptr;
    if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
    if (const auto* d = std::get_if<double>(&v)) return *d;
    return std::get<std::string>(v);
}

bool isWireGuardKey(const std::string& text) {
    // 44 base64 characters with one '=' decode to 32 bytes. The buffer takes 33 bytes, so an
    // unpadded 44-character text decodes to 33 bytes and then fails the check that len is 32.
    if (text.size() != 44) return false;
    unsigned char out[33];
    size_t len = 0;
    return sodium_base642bin(out, sizeof out, text.data(), text.size(), nullptr, &len, nullptr,
                             sodium_base64_VARIANT_ORIGINAL) == 0 &&
           len == 32;
}

}  // namespace devbackend
