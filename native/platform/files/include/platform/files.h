#pragma once
// Files of the service that only it and administrators may touch: owner root, folders 0700,
// files 0600, checked by reading them back after they were applied. Plus the few file calls the
// key store and the recovery journal make, with errno kept for their I/O texts.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/win_error.h"
#include "lk/expected.h"
#include "lk/unique_fd.h"

namespace platform::files {

template <class T>
using IoResult = lk::Expected<T, int>;  // errno on failure

// The failure of a durable write whose write took no byte (no errno tells of it).
inline constexpr int nothing_written = -1;

// Where a durable write puts its bytes: in the file emptied first, or after what it holds.
enum class WriteAt { emptied, end };

struct HeldFolder {
    lk::UniqueFd fd;
    std::string path;
};

class FileSystem {
public:
    virtual ~FileSystem() = default;
    // Owner root:root and mode 0700 (folder) or 0600 (file), then read back; a mismatch is
    // access_denied. Links are not followed.
    virtual PResult<void> set_protected(const std::string& path) = 0;
    // Whether the path exists; failures other than absence are reported, not taken as absence.
    virtual IoResult<bool> exists(const std::string& path) = 0;
    // The folder and every missing folder above it.
    virtual IoResult<void> create_directories(const std::string& path) = 0;
    // Writes the whole file, flushed to disk, mode 0600 from the start. The bytes land under a
    // private name first and replace `path` in one rename, so a failure leaves no partial file.
    virtual IoResult<void> write_file(const std::string& path, std::span<const uint8_t> bytes) = 0;
    virtual IoResult<std::vector<uint8_t>> read_file(const std::string& path) = 0;
    // Whether only root may change the path: owned by root, not writable by its group or others,
    // and not a link (a link is judged as a link, never by its target).
    virtual IoResult<bool> only_root_may_write(const std::string& path) = 0;
    // The first folder, from "/" down to the absolute PATH itself, whose entries anyone but root
    // may rename or replace: not root's, or writable by its group or others without the sticky
    // bit (in a sticky folder what root made stays root's). A link on the way must be root's and
    // is then judged by where it leads. Empty when there is none.
    virtual IoResult<std::string> changeable_by_others(const std::string& path) = 0;
    // Opens the folder PATH (never through a link in its last step) and holds it; its path
    // reaches it through that descriptor ("/proc/self/fd/N"), so that what lies under it is found
    // in that very folder even after its name was moved or replaced. ENOTDIR for what is not a
    // folder (a link to one included), EACCES for one that is not root's alone.
    virtual IoResult<HeldFolder> hold_folder(const std::string& path) = 0;

    // Durable calls: each change is on disk, and so is the folder entry it made, once the call
    // returned, so it survives a crash.
    // The folder and every missing folder above it, each one created synced into its parent;
    // ENOTDIR when something else stands in the way.
    virtual IoResult<void> create_directories_durably(const std::string& path) = 0;
    // Opens the file for writing, never through a link (a file created here is 0600), writes
    // every byte, forces them to disk and closes it; nothing_written when a write took none.
    virtual IoResult<void> write_durably(const std::string& path, std::string_view bytes, WriteAt at) = 0;
    // Renames within one folder, then forces that folder's entries to disk.
    virtual IoResult<void> rename_durably(const std::string& from, const std::string& to) = 0;
    // Whether the path leads to something (a link by what it points to); a failure is a no.
    virtual bool reachable(const std::string& path) = 0;
    // Removes a file's name.
    virtual IoResult<void> remove(const std::string& path) = 0;
};

FileSystem& linux_file_system();

}  // namespace platform::files
