#pragma once
// The real file calls with any of them made to fail with an error number.
#include <vector>

#include "base/fault_plan.h"
#include "platform/files.h"

namespace platform::files {

enum class Call { set_protected, exists, create_directories, write_file, read_file, only_root_may_write };

class FaultyFileSystem : public FileSystem {
public:
    // set_protected fails with a Windows error number, the others with an errno.
    FaultPlan<Call> faults;

    PResult<void> set_protected(const std::string& path) override;
    IoResult<bool> exists(const std::string& path) override;
    IoResult<void> create_directories(const std::string& path) override;
    IoResult<void> write_file(const std::string& path, std::span<const uint8_t> bytes) override;
    IoResult<std::vector<uint8_t>> read_file(const std::string& path) override;
    IoResult<bool> only_root_may_write(const std::string& path) override;
};

}  // namespace platform::files
