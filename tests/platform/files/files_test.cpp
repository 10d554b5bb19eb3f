#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <span>
#include <string_view>

#include "support/temp_folder.h"

namespace {
std::span<const uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
}  // namespace

TEST(Files, protects_folders_and_files_and_refuses_links) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: files are given to root";
    test_support::TempFolder dir;
    auto& f = platform::files::linux_file_system();
    const std::string folder = dir.path + "/a/b";
    ASSERT_TRUE(f.create_directories(folder));
    chmod(folder.c_str(), 0755);
    ASSERT_TRUE(f.set_protected(folder));
    ASSERT_TRUE(f.write_file(folder + "/k", bytes("blob")));
    chmod((folder + "/k").c_str(), 0644);
    ASSERT_TRUE(f.set_protected(folder + "/k"));
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((folder + "/k").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    auto back = f.read_file(folder + "/k");
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), "blob");
    EXPECT_FALSE(std::filesystem::exists(folder + "/k.new"));

    std::filesystem::create_symlink(folder + "/k", dir.path + "/link");
    EXPECT_FALSE(f.set_protected(dir.path + "/link"));
    EXPECT_FALSE(f.read_file(dir.path + "/link"));
    EXPECT_EQ(f.exists(dir.path + "/none").value(), false);
    EXPECT_EQ(f.exists(folder).value(), true);
    EXPECT_EQ(f.create_directories(folder + "/k/x").error(), ENOTDIR);
}
