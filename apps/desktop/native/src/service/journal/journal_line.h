#pragma once
// One journal line: a record as compact JSON and back, through the shared JSON reader and writer,
// so that a bad line fails with the reader's own text and position.
#include <string>
#include <string_view>

#include "service/journal/recovery_record.h"
#include "errors/service_error.h"

namespace journal {

// The record's JSON object, `kind` first, members in their fixed order; no line feed. Fails only
// with the writer's text (a text member that is not UTF-8).
ipc::Result<std::string> encode_record(const RecoveryRecord& record);

// One line (its line end already removed) as a record: one object with exactly one `kind`, the
// kind's members in any order, other members skipped. Errors are recovery_journal_failed with the
// reader's message ("<text> at line L column C").
ipc::Result<RecoveryRecord> decode_record(std::string_view line);

}  // namespace journal
