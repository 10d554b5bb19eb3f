/*
 * Does the file work for the DNS layer. State files and the resolver file are replaced by writing
 * a new file beside them, syncing it, renaming it over the old one and syncing the folder. The
 * resolver file is written in place instead when it is a mount point or when the renaming write
 * fails. A missing file counts as removed, and two line parsers split a resolver file into its
 * nameserver values and its other non-comment lines.
 */
#include "resolver_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "lk/unique_fd.h"

namespace platform::dns {
namespace {
namespace fs = std::filesystem;

// Loops because write may take only part of the data, and EINTR retries. The fsync makes the bytes
// durable before a caller renames the file into place.
PResult<void> write_fd(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    if (::fsync(fd) != 0) return fail_os(errno);
    return lk::Ok{};
}

// Syncing the folder makes a rename in it survive a crash; a failed open reports its errno.
PResult<void> sync_folder(const fs::path& folder) {
    lk::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) return fail_os(errno);
    return lk::Ok{};
}

// A new file beside P (named P and SUFFIX) with DATA, renamed over P: readers see the old file or
// the new one.
PResult<void> replace_by_rename(const fs::path& p, std::string_view data, mode_t mode, const char* suffix) {
    const fs::path tmp = p.string() + suffix;
    // Created new, never through a name someone left there.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail_os(errno);
    {
        lk::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
        if (!fd) return fail_os(errno);
        auto written = write_fd(fd.get(), data);
        // The mode given to open is reduced by the umask; fchmod sets exactly 0600 or 0644.
        if (written && ::fchmod(fd.get(), mode) != 0) written = fail_os(errno);
        if (!written) {
            ::unlink(tmp.c_str());
            return written;
        }
    }
    // A failed rename removes the new file but returns the rename's errno, which is kept before
    // unlink can change it.
    if (::rename(tmp.c_str(), p.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail_os(err);
    }
    return lk::Ok{};
}

}  // namespace

PResult<std::string> read_file(const fs::path& p, base::Links links) {
    auto text = base::read_whole_file(p.string(), links);
    if (!text) return fail_os(text.error().error);
    return std::move(*text);
}

PResult<void> write_state(const fs::path& p, std::string_view data) {
    if (auto replaced = replace_by_rename(p, data, 0600, ".tmp"); !replaced) return replaced;
    return sync_folder(p.parent_path());
}

PResult<void> remove_file(const fs::path& p) {
    // ENOTDIR also counts as removed, because a path whose folder part is not a folder holds no
    // file.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) return fail_os(errno);
    return lk::Ok{};
}

bool is_mount_point(const fs::path& p) {
    struct statx st {};
    // The mask says whether the kernel reports the mount-root attribute at all; only then does the
    // attribute itself count.
    return ::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &st) == 0 &&
           (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Renamed into place where it can be, so that a crash never leaves half a file; written in place
// where the file is a mount point (inside `ip netns exec` or a container), which can be neither
// renamed over nor unlinked.
PResult<void> write_resolver(const fs::path& p, std::string_view data) {
    // Any failure of the renaming write falls through to the in-place write below. Once the new
    // file is in place, the result of the folder sync is ignored.
    if (!is_mount_point(p) && replace_by_rename(p, data, 0644, ".larkspire")) {
        (void)sync_folder(p.parent_path());
        return lk::Ok{};
    }
    struct stat st {};
    // A link in place is removed first, so the O_NOFOLLOW open creates a regular file instead of
    // failing on the link.
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(p.c_str()) != 0) return fail_os(errno);
    lk::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return fail_os(errno);
    return write_fd(fd.get(), data);
}

PResult<void> link_resolver(const fs::path& p, const std::string& target) {
    const fs::path tmp = p.string() + ".larkspire";
    ::unlink(tmp.c_str());
    if (::symlink(target.c_str(), tmp.c_str()) != 0) return fail_os(errno);
    if (::rename(tmp.c_str(), p.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail_os(err);
    }
    return lk::Ok{};
}

std::vector<std::string> name_servers_in(std::string_view text) {
    std::vector<std::string> out;
    std::istringstream in{std::string(text)};
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string key, value;
        if (words >> key >> value && key == "nameserver") out.push_back(value);
    }
    return out;
}

std::string other_lines_in(std::string_view text) {
    std::string out;
    std::istringstream in{std::string(text)};
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string key;
        if (!(words >> key) || key == "nameserver" || key[0] == '#' || key[0] == ';') continue;
        out += line + "\n";
    }
    return out;
}

}  // namespace platform::dns
