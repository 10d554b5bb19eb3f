#include "platform/fake_files.h"

namespace platform::files {

PResult<void> FaultyFileSystem::set_protected(const std::string& path) {
    if (auto code = faults.next(Call::set_protected)) return platform::fail(code);
    return linux_file_system().set_protected(path);
}

IoResult<bool> FaultyFileSystem::exists(const std::string& path) {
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

IoResult<bool> FaultyFileSystem::only_root_may_write(const std::string& path) {
    if (auto code = faults.next(Call::only_root_may_write)) return lk::unexpected(static_cast<int>(code));
    return linux_file_system().only_root_may_write(path);
}

}  // namespace platform::files
