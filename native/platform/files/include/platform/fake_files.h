#pragma once
// The real file calls with any of them made to fail with an error number.
#include <vector>

#include "base/fault_plan.h"
#include "platform/files.h"

namespace platform::files {

enum class Call {
    set_protected,
    exists,
    create_directories,
    write_file,
    read_file,
    only_root_may_write,
    changeable_by_others,
    hold_folder,
    create_directories_durably,
    write_durably,
    rename_durably,
    reachable,
    remove,
};

class FaultyFileSystem : public FileSystem {
public:
    // set_protected fails with a Windows error number, reachable with a no, the others with an errno.
    FaultPlan<Call> faults;

    PResult<void> set_protected(const std::string& path) override;
    IoResult<bool> exists(const std::string& path) override;
    IoResult<void> create_directories(const std::string& path) override;
    IoResult<void> write_file(const std::string& path, std::span<const uint8_t> bytes) override;
    IoResult<std::vector<uint8_t>> read_file(const std::string& path) override;
    IoResult<bool> only_root_may_write(const std::string& path) override;
    IoResult<std::string> changeable_by_others(const std::string& path) override;
    IoResult<HeldFolder> hold_folder(const std::string& path) override;
    IoResult<void> create_directories_durably(const std::string& path) override;
    IoResult<void> write_durably(const std::string& path, std::string_view bytes, WriteAt at) override;
    IoResult<void> rename_durably(const std::string& from, const std::string& to) override;
    bool reachable(const std::string& path) override;
    IoResult<void> remove(const std::string& path) override;
};

}  // namespace platform::files
