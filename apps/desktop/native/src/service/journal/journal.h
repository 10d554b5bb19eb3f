#pragma once
// The recovery journal file (recovery.jsonl): one record per line, each forced to disk before the
// call returns. The file is never locked; every call opens and closes it.
#include <filesystem>
#include <vector>

#include "service/journal/recovery_record.h"
#include "errors/service_error.h"

namespace journal {

// Makes the file exist and be empty, creating its folder and any missing folders above it. A
// journal that cannot be read is not emptied but kept beside, under `unreadable_journal_path`
// (replacing one kept there before).
ipc::Result<> reset_journal(const std::filesystem::path& path);
// recovery.jsonl -> recovery.unreadable.jsonl
std::filesystem::path unreadable_journal_path(const std::filesystem::path& path);

// Writes the record's line at the end of the file (created when missing, its folder not).
ipc::Result<> append_journal(const std::filesystem::path& path, const RecoveryRecord& record);

// Every record, oldest first. A missing file (or folder) is an empty list. The first bad line
// fails the whole read and nothing after it is looked at.
ipc::Result<std::vector<RecoveryRecord>> read_journal(const std::filesystem::path& path);

// Removes the file after every record was undone; a file already gone counts as removed.
ipc::Result<> remove_journal(const std::filesystem::path& path);

}  // namespace journal
