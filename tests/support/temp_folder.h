#pragma once
// A temp folder of the test's own, removed with everything in it on every exit.
#include <string>

namespace test_support {

struct TempFolder {
    // PREFIX names the folder under the system's temp folder, so that a leftover says whose it is.
    explicit TempFolder(const std::string& prefix = "lk-test");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string path;
};

}  // namespace test_support
