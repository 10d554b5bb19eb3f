/*
 * Makes a uniquely named folder under the system temp folder with mkdtemp and removes it with
 * everything in it when the object ends.
 */
#include "support/temp_folder.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace test_support {

TempFolder::TempFolder(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, so tmpl then holds the made path.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temp folder " + tmpl);
    path = tmpl;
}

TempFolder::~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

}  // namespace test_support
