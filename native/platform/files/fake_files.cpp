/*
 * Wraps each Linux file call so a test can make it fail on demand. Each method first asks the
 * fault plan for a code for its own Call; when one comes, it returns that code as the error
 * without touching the disk. Otherwise it passes the same arguments to linux_file_system(). The
 * faults field is the only state, so a test sets it up before the calls it expects to fail.
 */
#include "platform/fake_files.h"

namespace platform::files {

PResult<void> FaultyFileSystem::set_protected(const std::string& path) {
    // The code goes through platform::fail into a PResult, the Windows-error form set_protected
    // returns, and not into an errno.
    if (auto code = faults.next(Call::set_protected)) return platform::fail(code);
    return linux_file_system().set_protected(path);
}

IoResult<bool> FaultyFileSystem::exists(const std::string& path) {
    // The plan's code is cast to int and becomes the IoResult's errno, just as a real failure
    // would.
    if (auto code = faults.next(Call::exists)) return lk::unexpected(static_cast<int>(code));
    return linux_file_system().exists(path);
}

IoResult<void> FaultyFileSystem::create_directories(const std::string& path) {
    if (auto code = faults.next(Call::create_directories)) return lk::unexpected(static_cast<int>(code));
    return linux_file_system().create_directories(path);
}

IoResult<void> FaultyFileSystem::write_file(const std::string& path, std::span<const uint8_t> bytes) {
    if (auto code = faults.next(Call::write_file)) return lk::unexpected(static_cast<int>(code));
    return linux_file_system().write_file(path, bytes);
}

IoResult<std::vector<uint8_t>> FaultyFileSystem::read_file(const std::string& path) {
    if (auto code = faults.next(Call::read_file)) return lk::unexpected(static_cast<int>(code));
    return linux_file_system().read_file(path);
}

IoResult<std::string> FaultyFileSystem::changeable_by_others(const std::string& path) {
    if (auto code = faults.next(Call::changeable_by_others)) return lk::unexpected(static_cast<int>(code));
    return linux_file_system().changeable_by_others(path);
}

IoResult<HeldFolder> FaultyFileSystem::hold_folder(const std::string& path) {
    if (auto code = faults.next(Call::hold_folder)) return lk::unexpected(static_cast<int>(code));
    return linux_file_system().hold_folder(path);
}

IoResult<bool> FaultyFileSystem::only_root_may_write(const std::string& path) {
    if (auto code = faults.next(Call::only_root_may_write)) return lk::unexpected(static_cast<int>(code));
    return linux_file_system().only_root_may_write(path);
}

IoResult<void> FaultyFileSystem::create_directories_durably(const std::string& path) {
    if (auto code = faults.next(Call::create_directories_durably))
        return lk::unexpected(static_cast<int>(code));
    return linux_file_system().create_directories_durably(path);
}

IoResult<void> FaultyFileSystem::write_durably(const std::string& path, std::string_view bytes, WriteAt at) {
    if (auto code = faults.next(Call::write_durably)) return lk::unexpected(static_cast<int>(code));
    return linux_file_system().write_durably(path, bytes, at);
}

IoResult<void> FaultyFileSystem::rename_durably(const std::string& from, const std::string& to) {
    if (auto code = faults.next(Call::rename_durably)) return lk::unexpected(static_cast<int>(code));
    return linux_file_system().rename_durably(from, to);
}

bool FaultyFileSystem::reachable(const std::string& path) {
    // reachable has no error to carry, so an injected code only turns the answer into a no, as a
    // real failure does; the code itself is dropped.
    if (faults.next(Call::reachable)) return false;
    return linux_file_system().reachable(path);
}

IoResult<void> FaultyFileSystem::remove(const std::string& path) {
    if (auto code = faults.next(Call::remove)) return lk::unexpected(static_cast<int>(code));
    return linux_file_system().remove(path);
}

}  // namespace platform::files
