/*
 * Carries out the FileSystem calls with plain POSIX calls, keeping errno as the error. Helpers in
 * the unnamed namespace do the shared work: opening without following a last-step link, writing
 * every byte, syncing a file and then its folder, making folders durably, and walking a path for
 * the first folder others may change. LinuxFileSystem joins them into the interface's methods, and
 * linux_file_system hands out its single instance.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/whole_file.h"
#include "lk/unique_fd.h"
#include "platform/files.h"

namespace platform::files {
namespace {

// O_NOFOLLOW makes the open fail when the last step is a link, so set_protected never changes a
// link's target.
int open_no_follow(const std::string& path) {
    return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
}

// Forces a folder's entries to disk, so a file created in it survives a crash.
IoResult<void> sync_folder(const std::filesystem::path& folder) {
    // An empty folder stands for the current one, since parent_path of a bare name such as "key"
    // is empty.
    lk::UniqueFd fd(open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return lk::unexpected(errno);
    if (fsync(fd.get()) != 0) return lk::unexpected(errno);
    return lk::Ok{};
}

// mkdir -p; each folder it creates is made durable in its parent.
IoResult<void> create_folders_durably(const std::filesystem::path& folder) {
    if (folder.empty()) return lk::Ok{};
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return lk::Ok{};
        return lk::unexpected(ENOTDIR);
    }
    if (errno != ENOENT) return lk::unexpected(errno);
    // Parents go first. For "/a/b/c" with only "/a" present, "/a/b" is made and "/a" synced, then
    // "/a/b/c" is made and "/a/b" synced.
    if (auto up = create_folders_durably(folder.parent_path()); !up) return up;
    // EEXIST means another process made it in between; the parent is synced anyway, so its entry
    // is on disk either way.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return lk::unexpected(errno);
    return sync_folder(folder.parent_path());
}

IoResult<void> sync_and_close(lk::UniqueFd& fd) {
    if (fsync(fd.get()) != 0) return lk::unexpected(errno);
    // release hands the descriptor over, so the UniqueFd does not close it a second time, and a
    // failing close is still reported.
    if (close(fd.release()) != 0) return lk::unexpected(errno);
    return lk::Ok{};
}

IoResult<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return lk::unexpected(errno);
        }
        // A write that takes no byte would loop forever, so it ends the call with nothing_written,
        // which equals no errno.
        if (n == 0) return lk::unexpected(nothing_written);
        data.remove_prefix(static_cast<size_t>(n));
    }
    return lk::Ok{};
}

// Opens for writing; tells whether the call created the file (its folder then needs a sync).
// A link planted in the file's place is refused, never followed.
IoResult<lk::UniqueFd> open_for_write(const std::string& path, int flags, bool& created) {
    created = false;
    flags |= O_NOFOLLOW;
    lk::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC | flags));
    if (!fd && errno == ENOENT) {
        // O_EXCL sets created only when this very call made the file, so only then does the caller
        // sync the folder.
        fd.reset(open(path.c_str(), O_WRONLY | O_CLOEXEC | O_CREAT | O_EXCL | flags, 0600));
        created = fd.valid();
        // Another process created it in between: open what is there.
        if (!fd && errno == EEXIST) fd.reset(open(path.c_str(), O_WRONLY | O_CLOEXEC | flags));
    }
    if (!fd) return lk::unexpected(errno);
    return fd;
}

// Whether anyone but root may rename or replace what is in the folder (or what the link is).
bool others_may_change(const struct stat& st) {
    // For example, root's folder with mode 1777 is not changeable thanks to the sticky bit, but a
    // root folder with mode 0775 is, through its group.
    if (st.st_uid != 0) return true;
    if (S_ISLNK(st.st_mode)) return false;  // a link's own mode means nothing
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
}

IoResult<std::string> first_changeable(const std::string& path, int links_left) {
    // Only absolute paths are walked. ".." is refused because the prefix is built by joining names
    // and is never resolved.
    if (path.empty() || path.front() != '/') return lk::unexpected(EINVAL);
    struct stat root {};
    if (lstat("/", &root) != 0) return lk::unexpected(errno);
    if (others_may_change(root)) return std::string("/");
    std::string prefix;
    for (size_t at = 0; at != std::string::npos;) {
        const size_t next = path.find('/', at + 1);
        const std::string step = path.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        at = next;
        if (step.empty() || step == ".") continue;
        if (step == "..") return lk::unexpected(EINVAL);
        prefix += "/" + step;
        struct stat st {};
        if (lstat(prefix.c_str(), &st) != 0) return lk::unexpected(errno);
        if (others_may_change(st)) return prefix;
        if (S_ISLNK(st.st_mode)) {
            if (links_left == 0) return lk::unexpected(ELOOP);
            std::error_code ec;
            // A root-owned link is judged by where it leads. canonical resolves it, and the target
            // is walked from "/" with one link fewer allowed. An error or a found folder ends the
            // walk; an empty answer lets it go on below the link.
            const auto target = std::filesystem::canonical(prefix, ec);
            if (ec) return lk::unexpected(ec.value());
            if (auto led = first_changeable(target.string(), links_left - 1); !led || !led->empty()) return led;
        } else if (!S_ISDIR(st.st_mode)) {
            return lk::unexpected(ENOTDIR);
        }
    }
    return std::string();
}

class LinuxFileSystem : public FileSystem {
public:
    PResult<void> set_protected(const std::string& path) override {
        lk::UniqueFd fd(open_no_follow(path));
        if (!fd) return fail(win32_from_errno(errno));
        struct stat st {};
        if (fstat(fd.get(), &st) != 0) return fail(win32_from_errno(errno));
        const mode_t mode = S_ISDIR(st.st_mode) ? 0700 : 0600;
        // Owner and mode are set through the opened descriptor, so they land on the very object
        // fstat looked at, even if its name is swapped meanwhile.
        if (fchown(fd.get(), 0, 0) != 0 || fchmod(fd.get(), mode) != 0) return fail(win32_from_errno(errno));
        struct stat back {};
        if (fstat(fd.get(), &back) != 0) return fail(win32_from_errno(errno));
        // The read-back compares every mode bit under 07777, so a leftover setuid, setgid or
        // sticky bit, or an owner or mode the file system did not keep, counts as access_denied.
        if (back.st_uid != 0 || back.st_gid != 0 || (back.st_mode & 07777) != mode)
            return fail(win32::access_denied);
        return lk::Ok{};
    }

    IoResult<bool> exists(const std::string& path) override {
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0) return true;
        if (errno == ENOENT) return false;
        return lk::unexpected(errno);
    }

    IoResult<void> create_directories(const std::string& path) override {
        std::string prefix;
        size_t pos = 0;
        while (pos != std::string::npos) {
            // Each pass takes the next prefix. For "/a/b" the slash at 0 is passed over, giving
            // "/a" and then "/a/b". An existing one passes as EEXIST, so only the final stat tells
            // whether the path is a folder.
            pos = path.find('/', pos + 1);
            prefix = path.substr(0, pos);
            if (prefix.empty()) continue;
            if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return lk::unexpected(errno);
        }
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) return lk::unexpected(errno);
        if (!S_ISDIR(st.st_mode)) return lk::unexpected(ENOTDIR);
        return lk::Ok{};
    }

    IoResult<void> write_file(const std::string& path, std::span<const uint8_t> bytes) override {
        const std::string tmp = path + ".new";
        // A name left by an earlier failure (or planted) goes; the file is then created new.
        if (unlink(tmp.c_str()) != 0 && errno != ENOENT) return lk::unexpected(errno);
        // Unlinking first lets this O_EXCL open succeed, and O_EXCL with O_NOFOLLOW refuses a link
        // planted between the two calls.
        lk::UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) return lk::unexpected(errno);
        auto fail_with = [&](int err) -> IoResult<void> {
            fd.reset();
            unlink(tmp.c_str());
            return lk::unexpected(err);
        };
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (auto written = write_all(fd.get(), text); !written)
            return fail_with(written.error() == nothing_written ? EIO : written.error());
        if (fsync(fd.get()) != 0) return fail_with(errno);
        // rename replaces path in one step, so a reader sees either the old file or the whole new
        // one.
        if (rename(tmp.c_str(), path.c_str()) != 0) return fail_with(errno);
        return lk::Ok{};
    }

    IoResult<std::vector<uint8_t>> read_file(const std::string& path) override {
        auto text = base::read_whole_file(path, base::Links::refuse);
        if (!text) return lk::unexpected(text.error().error);
        return std::vector<uint8_t>(text->begin(), text->end());
    }

    IoResult<bool> only_root_may_write(const std::string& path) override {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) return lk::unexpected(errno);
        return !S_ISLNK(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    }

    IoResult<std::string> changeable_by_others(const std::string& path) override {
        return first_changeable(path, 8);
    }

    IoResult<HeldFolder> hold_folder(const std::string& path) override {
        lk::UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return lk::unexpected(errno);
        struct stat st {};
        if (fstat(fd.get(), &st) != 0) return lk::unexpected(errno);
        if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return lk::unexpected(EACCES);
        // The path holds the descriptor's number, so it leads to the folder only while the
        // HeldFolder keeps the fd open.
        const std::string through = "/proc/self/fd/" + std::to_string(fd.get());
        return HeldFolder{std::move(fd), through};
    }

    IoResult<void> create_directories_durably(const std::string& path) override {
        return create_folders_durably(path);
    }

    IoResult<void> write_durably(const std::string& path, std::string_view bytes, WriteAt at) override {
        bool created = false;
        auto fd = open_for_write(path, at == WriteAt::emptied ? O_TRUNC : O_APPEND, created);
        if (!fd) return lk::unexpected(fd.error());
        if (auto written = write_all(fd->get(), bytes); !written) return written;
        if (auto done = sync_and_close(*fd); !done) return done;
        // Only a file this call created needs its folder entry synced, and that happens after its
        // data is on disk.
        if (created) return sync_folder(std::filesystem::path(path).parent_path());
        return lk::Ok{};
    }

    IoResult<void> rename_durably(const std::string& from, const std::string& to) override {
        if (rename(from.c_str(), to.c_str()) != 0) return lk::unexpected(errno);
        return sync_folder(std::filesystem::path(to).parent_path());
    }

    // access follows links, so a dangling link is a no here, while exists says yes.
    bool reachable(const std::string& path) override { return access(path.c_str(), F_OK) == 0; }

    IoResult<void> remove(const std::string& path) override {
        if (unlink(path.c_str()) != 0) return lk::unexpected(errno);
        return lk::Ok{};
    }
};

}  // namespace

FileSystem& linux_file_system() {
    static LinuxFileSystem fs;
    return fs;
}

}  // namespace platform::files
