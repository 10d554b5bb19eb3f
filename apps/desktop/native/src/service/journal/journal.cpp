/*
 * Reads, appends to, resets and removes the recovery journal through the platform file layer, and
 * turns OS error numbers into recovery_journal_failed errors. journal_line encodes and decodes
 * each record; this file frames them, one record per line. A CR before the LF is dropped, blank
 * lines are skipped, and a last line without its line feed is still read. reset_journal reads any
 * existing file first, so a journal that cannot be read is renamed aside rather than emptied.
 */
#include "service/journal/journal.h"

#include <cerrno>
#include <string>

#include "base/utf8.h"
#include "base/whole_file.h"
#include "errors/error_texts.h"
#include "platform/files.h"
#include "service/journal/journal_line.h"

using errors::Known;

namespace journal {
namespace {

using platform::files::WriteAt;

ipc::ServiceError io(int err) {
    // The file layer's nothing_written value is not an errno, so it gets its own short-write
    // error.
    if (err == platform::files::nothing_written) return errors::known(Known::journal_short_write);
    return errors::io(errors::Code::recovery_journal_failed, err);
}

platform::files::FileSystem& files() {
    return platform::files::linux_file_system();
}

// One line without its line end; empty lines are skipped.
ipc::Result<> take_line(std::string_view line, std::vector<RecoveryRecord>& out) {
    if (line.empty()) return lk::Ok{};
    // UTF-8 is checked before decoding, so a line that is not valid UTF-8 fails the read on its
    // own.
    if (!base::utf8::valid(line)) return ipc::fail(errors::known(Known::journal_bad_utf8));
    auto record = decode_record(line);
    if (!record) return ipc::fail(std::move(record).error());
    out.push_back(std::move(*record));
    return lk::Ok{};
}

}  // namespace

std::filesystem::path unreadable_journal_path(const std::filesystem::path& path) {
    // Example: /x/recovery.jsonl becomes /x/recovery.unreadable.jsonl, and a name with no
    // extension such as journal becomes journal.unreadable.
    return path.parent_path() / (path.stem().string() + ".unreadable" + path.extension().string());
}

ipc::Result<> reset_journal(const std::filesystem::path& path) {
    if (auto folders = files().create_directories_durably(path.parent_path()); !folders)
        return ipc::fail(io(folders.error()));
    // Emptying a journal that nobody could read would lose what it still tells a person.
    if (files().reachable(path) && !read_journal(path)) {
        if (auto kept = files().rename_durably(path, unreadable_journal_path(path)); !kept)
            return ipc::fail(io(kept.error()));
    }
    // A link planted where the journal goes is refused, never followed.
    if (auto emptied = files().write_durably(path, {}, WriteAt::emptied); !emptied)
        return ipc::fail(io(emptied.error()));
    return lk::Ok{};
}

ipc::Result<> append_journal(const std::filesystem::path& path, const RecoveryRecord& record) {
    auto encoded = encode_record(record);
    if (!encoded) return ipc::fail(std::move(encoded).error());
    std::string line = std::move(encoded).value();
    // encode_record gives no line end, so the line feed is added here.
    line.push_back('\n');
    if (auto written = files().write_durably(path, line, WriteAt::end); !written)
        return ipc::fail(io(written.error()));
    return lk::Ok{};
}

ipc::Result<std::vector<RecoveryRecord>> read_journal(const std::filesystem::path& path) {
    std::vector<RecoveryRecord> records;
    auto text = base::read_whole_file(path, base::Links::refuse);
    if (!text) {
        const int e = text.error().error;
        // A missing file or folder counts as an empty journal only when the file was never opened;
        // an error after opening fails the read.
        if (!text.error().opened && (e == ENOENT || e == ENOTDIR)) return records;
        return ipc::fail(io(e));
    }
    std::string_view rest = *text;
    // Each pass takes the text up to the next LF; what follows the last LF is left in REST.
    for (size_t lf; (lf = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(lf + 1)) {
        std::string_view line = rest.substr(0, lf);
        // Only one trailing CR is removed, so CRLF files read the same as LF files.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto ok = take_line(line, records); !ok) return ipc::fail(std::move(ok).error());
    }
    // The last line may lack its line feed.
    if (auto ok = take_line(rest, records); !ok) return ipc::fail(std::move(ok).error());
    return records;
}

ipc::Result<> remove_journal(const std::filesystem::path& path) {
    auto removed = files().remove(path);
    // A file or folder already missing is not an error here.
    if (!removed && removed.error() != ENOENT && removed.error() != ENOTDIR)
        return ipc::fail(io(removed.error()));
    return lk::Ok{};
}

}  // namespace journal
