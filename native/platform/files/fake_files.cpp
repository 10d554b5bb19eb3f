#include "platform/fake_files.h"

namespace platform::files {

int FaultyFileSystem::fault(Call call) {
    calls.push_back(call);
    auto it = faults_.find(call);
    return it == faults_.end() ? 0 : it->second;
}

PResult<void> FaultyFileSystem::set_protected(const std::string& path) {
    if (int f = fault(Call::set_protected)) return platform::fail(static_cast<uint32_t>(f));
    return linux_file_system().set_protected(path);
}

IoResult<bool> FaultyFileSystem::exists(const std::string& path) {
    if (int f = fault(Call::exists)) return lk::unexpected(f);
    return linux_file_system().exists(path);
}

IoResult<void> FaultyFileSystem::create_directories(const std::string& path) {
    if (int f = fault(Call::create_directories)) return lk::unexpected(f);
    return linux_file_system().create_directories(path);
}

IoResult<void> FaultyFileSystem::write_file(const std::string& path, std::span<const uint8_t> bytes) {
    if (int f = fault(Call::write_file)) return lk::unexpected(f);
    return linux_file_system().write_file(path, bytes);
}

IoResult<std::vector<uint8_t>> FaultyFileSystem::read_file(const std::string& path) {
    if (int f = fault(Call::read_file)) return lk::unexpected(f);
    return linux_file_system().read_file(path);
}

IoResult<bool> FaultyFileSystem::only_root_may_write(const std::string& path) {
    if (int f = fault(Call::only_root_may_write)) return lk::unexpected(f);
    return linux_file_system().only_root_may_write(path);
}

}  // namespace platform::files
