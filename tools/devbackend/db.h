#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace devbackend {

// A value bound to a statement parameter: every outside value reaches SQL this way, never as text
// spliced into the statement.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

class Db {
public:
    explicit Db(const std::string& path);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    bool ok() const { return db_ != nullptr; }
    const std::string& openError() const { return error_; }

    // Runs statements that take no parameters (the schema).
    bool execScript(const std::string& sql, std::string* error = nullptr);

    using Row = std::vector<SqlValue>;
    // Runs one statement with its parameters; the rows it returns, or none on an SQL error.
    std::optional<std::vector<Row>> query(const std::string& sql, const std::vector<SqlValue>& params,
                                          std::string* error = nullptr);
    // The column names of the last query's result.
    const std::vector<std::string>& lastColumns() const { return columns_; }
    int changes() const;

private:
    sqlite3* db_ = nullptr;
    std::string error_;
    std::vector<std::string> columns_;
};

}  // namespace devbackend
