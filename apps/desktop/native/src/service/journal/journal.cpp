#include "service/journal/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/utf8.h"
#include "base/whole_file.h"
#include "lk/unique_fd.h"
#include "service/journal/journal_line.h"
#include "errors/error_texts.h"

using errors::Known;

namespace journal {
namespace {

ipc::ServiceError io(int err) {
    return errors::io(errors::Code::recovery_journal_failed, err);
}

// Forces a folder's entries to disk, so a file created in it survives a crash.
ipc::Result<> sync_folder(const std::filesystem::path& folder) {
    lk::UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return ipc::fail(io(errno));
    if (::fsync(fd.get()) != 0) return ipc::fail(io(errno));
    return lk::Ok{};
}

// mkdir -p; each folder it creates is made durable in its parent.
ipc::Result<> create_folders(const std::filesystem::path& folder) {
    if (folder.empty()) return lk::Ok{};
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return lk::Ok{};
        return ipc::fail(io(ENOTDIR));
    }
    if (errno != ENOENT) return ipc::fail(io(errno));
    if (auto up = create_folders(folder.parent_path()); !up) return up;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return ipc::fail(io(errno));
    return sync_folder(folder.parent_path());
}

ipc::Result<> sync_and_close(lk::UniqueFd& fd) {
    if (::fsync(fd.get()) != 0) return ipc::fail(io(errno));
    if (::close(fd.release()) != 0) return ipc::fail(io(errno));
    return lk::Ok{};
}

ipc::Result<> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return ipc::fail(io(errno));
        }
        if (n == 0) return ipc::fail(errors::known(Known::journal_short_write));
        data.remove_prefix(static_cast<size_t>(n));
    }
    return lk::Ok{};
}

// Opens for writing; tells whether the call created the file (its folder then needs a sync).
// A link planted where the journal goes is refused, never followed.
ipc::Result<lk::UniqueFd> open_for_write(const std::filesystem::path& path, int flags, bool& created) {
    created = false;
    flags |= O_NOFOLLOW;
    lk::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags));
    if (!fd && errno == ENOENT) {
        fd.reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_CREAT | O_EXCL | flags, 0600));
        created = fd.valid();
        // Another process created it in between: open what is there.
        if (!fd && errno == EEXIST) fd.reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags));
    }
    if (!fd) return ipc::fail(io(errno));
    return fd;
}

// One line without its line end; empty lines are skipped.
ipc::Result<> take_line(std::string_view line, std::vector<RecoveryRecord>& out) {
    if (line.empty()) return lk::Ok{};
    if (!base::utf8::valid(line)) return ipc::fail(errors::known(Known::journal_bad_utf8));
    auto record = decode_record(line);
    if (!record) return ipc::fail(std::move(record).error());
    out.push_back(std::move(*record));
    return lk::Ok{};
}

}  // namespace

std::filesystem::path unreadable_journal_path(const std::filesystem::path& path) {
    return path.parent_path() / (path.stem().string() + ".unreadable" + path.extension().string());
}

ipc::Result<> reset_journal(const std::filesystem::path& path) {
    if (auto folders = create_folders(path.parent_path()); !folders) return folders;
    // Emptying a journal that nobody could read would lose what it still tells a person.
    if (::access(path.c_str(), F_OK) == 0 && !read_journal(path)) {
        if (::rename(path.c_str(), unreadable_journal_path(path).c_str()) != 0) return ipc::fail(io(errno));
        if (auto synced = sync_folder(path.parent_path()); !synced) return synced;
    }
    bool created = false;
    auto fd = open_for_write(path, O_TRUNC, created);
    if (!fd) return ipc::fail(std::move(fd).error());
    if (auto done = sync_and_close(*fd); !done) return done;
    if (created) return sync_folder(path.parent_path());
    return lk::Ok{};
}

ipc::Result<> append_journal(const std::filesystem::path& path, const RecoveryRecord& record) {
    auto encoded = encode_record(record);
    if (!encoded) return ipc::fail(std::move(encoded).error());
    std::string line = std::move(encoded).value();
    line.push_back('\n');
    bool created = false;
    auto fd = open_for_write(path, O_APPEND, created);
    if (!fd) return ipc::fail(std::move(fd).error());
    if (auto written = write_all(fd->get(), line); !written) return written;
    if (auto done = sync_and_close(*fd); !done) return done;
    if (created) return sync_folder(path.parent_path());
    return lk::Ok{};
}

ipc::Result<std::vector<RecoveryRecord>> read_journal(const std::filesystem::path& path) {
    std::vector<RecoveryRecord> records;
    auto text = base::read_whole_file(path, base::Links::refuse);
    if (!text) {
        const int e = text.error().error;
        if (!text.error().opened && (e == ENOENT || e == ENOTDIR)) return records;
        return ipc::fail(io(e));
    }
    std::string_view rest = *text;
    for (size_t lf; (lf = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(lf + 1)) {
        std::string_view line = rest.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto ok = take_line(line, records); !ok) return ipc::fail(std::move(ok).error());
    }
    // The last line may lack its line feed.
    if (auto ok = take_line(rest, records); !ok) return ipc::fail(std::move(ok).error());
    return records;
}

ipc::Result<> remove_journal(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) return ipc::fail(io(errno));
    return lk::Ok{};
}

}  // namespace journal
