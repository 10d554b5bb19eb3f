/*
 * Wraps one SQLite connection. The constructor opens or creates the file and keeps an error
 * message instead of throwing; ok() reports whether a handle exists. execScript runs parameterless
 * SQL. query prepares one statement, binds SqlValue parameters by position and converts each
 * result cell back into a SqlValue. Column names of the latest query stay on the object and are
 * replaced by the next query call.
 */
#include "db.h"

namespace devbackend {

Db::Db(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // A failed sqlite3_open_v2 can still return a handle that holds the error text. The text
        // is read first, then the handle is closed and nulled, so ok() reports false.
        error_ = db_ ? sqlite3_errmsg(db_) : "cannot open database";
        sqlite3_close(db_);
        db_ = nullptr;
        return;
    }
    sqlite3_busy_timeout(db_, 5000);
    execScript("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;");
}

Db::~Db() {
    sqlite3_close(db_);
}

bool Db::execScript(const std::string& sql, std::string* error) {
    char* msg = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
    // The message is copied into *error before sqlite3_free releases it; a null error pointer just
    // drops it.
    if (rc != SQLITE_OK && error) *error = msg ? msg : "sql error";
    sqlite3_free(msg);
    return rc == SQLITE_OK;
}

std::optional<std::vector<Db::Row>> Db::query(const std::string& sql, const std::vector<SqlValue>& params,
                                              std::string* error) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
        if (error) *error = sqlite3_errmsg(db_);
        return std::nullopt;
    }
    // Finalizes the statement on every return path, including the nullopt returns during binding
    // and stepping.
    struct Finalize {
        sqlite3_stmt* s;
        ~Finalize() { sqlite3_finalize(s); }
    } guard{raw};

    for (size_t i = 0; i < params.size(); ++i) {
        // SQLite parameter indexes start at 1, so params[0] binds to the first '?'.
        const int idx = static_cast<int>(i + 1);
        const SqlValue& v = params[i];
        int rc = SQLITE_OK;
        if (std::holds_alternative<std::nullptr_t>(v)) {
            rc = sqlite3_bind_null(raw, idx);
        } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
            rc = sqlite3_bind_int64(raw, idx, *n);
        } else if (const auto* d = std::get_if<double>(&v)) {
            rc = sqlite3_bind_double(raw, idx, *d);
        } else {
            const std::string& s = std::get<std::string>(v);
            // SQLITE_TRANSIENT makes SQLite take its own copy of the text, so the caller's strings
            // need not outlive the statement.
            rc = sqlite3_bind_text(raw, idx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK) {
            if (error) *error = sqlite3_errmsg(db_);
            return std::nullopt;
        }
    }

    columns_.clear();
    const int ncol = sqlite3_column_count(raw);
    for (int c = 0; c < ncol; ++c) columns_.emplace_back(sqlite3_column_name(raw, c));

    std::vector<Row> rows;
    for (;;) {
        const int rc = sqlite3_step(raw);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            if (error) *error = sqlite3_errmsg(db_);
            return std::nullopt;
        }
        Row row;
        for (int c = 0; c < ncol; ++c) {
            // The type is read per cell, because one SQLite column can hold different types in
            // different rows. TEXT and BLOB both become std::string, sized by sqlite3_column_bytes
            // so embedded NUL bytes are kept.
            switch (sqlite3_column_type(raw, c)) {
                case SQLITE_NULL:
                    row.emplace_back(nullptr);
                    break;
                case SQLITE_INTEGER:
                    row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(raw, c)));
                    break;
                case SQLITE_FLOAT:
                    row.emplace_back(sqlite3_column_double(raw, c));
                    break;
                default: {
                    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, c));
                    row.emplace_back(
                        std::string(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(raw, c))));
                }
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

int Db::changes() const {
    return sqlite3_changes(db_);
}

}  // namespace devbackend
