#pragma once
// One journal line: a record as compact JSON and back. Kept apart from the file handling so that
// the JSON reader can be swapped for the project's shared one without touching the rest.
#include <string>
#include <string_view>

#include "recovery_record.h"
#include "service_error.h"

namespace journal {

inline constexpr std::string_view journal_error_code = "recovery_journal_failed";

// The record's JSON object, `kind` first, members in their fixed order; no line feed.
std::string encode_record(const RecoveryRecord& record);

// One line (its line end already removed) as a record; errors are recovery_journal_failed with
// the reader's text.
ipc::Result<RecoveryRecord> decode_record(std::string_view line);

}  // namespace journal
