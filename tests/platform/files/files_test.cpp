#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <span>
#include <string_view>

#include "platform/fake_files.h"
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

TEST(Files, durable_calls_write_rename_and_remove_and_never_follow_a_link) {
    test_support::TempFolder dir;
    auto& f = platform::files::linux_file_system();
    using platform::files::WriteAt;
    const std::string folder = dir.path + "/a/b";
    const std::string file = folder + "/j";
    ASSERT_TRUE(f.create_directories_durably(folder));
    ASSERT_TRUE(f.create_directories_durably(folder)) << "folders that exist are no failure";
    EXPECT_FALSE(f.reachable(file));
    ASSERT_TRUE(f.write_durably(file, "one\n", WriteAt::end));
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "created private";
    ASSERT_TRUE(f.write_durably(file, "two\n", WriteAt::end));
    auto back = f.read_file(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), "one\ntwo\n");
    ASSERT_TRUE(f.write_durably(file, {}, WriteAt::emptied));
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
    EXPECT_TRUE(f.reachable(file));

    ASSERT_TRUE(f.rename_durably(file, folder + "/k"));
    EXPECT_FALSE(f.reachable(file));
    EXPECT_TRUE(f.reachable(folder + "/k"));
    ASSERT_TRUE(f.remove(folder + "/k"));
    EXPECT_EQ(f.remove(folder + "/k").error(), ENOENT);
    EXPECT_EQ(f.rename_durably(file, folder + "/k").error(), ENOENT);

    EXPECT_EQ(f.write_durably(dir.path + "/none/j", "x", WriteAt::end).error(), ENOENT)
        << "no folder is made";
    ASSERT_TRUE(f.write_durably(dir.path + "/plain", "x", WriteAt::end));
    EXPECT_EQ(f.create_directories_durably(dir.path + "/plain/c").error(), ENOTDIR);

    const std::string victim = dir.path + "/victim";
    ASSERT_TRUE(f.write_durably(victim, "keep", WriteAt::end));
    std::filesystem::create_symlink(victim, dir.path + "/link");
    EXPECT_EQ(f.write_durably(dir.path + "/link", "x", WriteAt::end).error(), ELOOP);
    EXPECT_EQ(f.write_durably(dir.path + "/link", {}, WriteAt::emptied).error(), ELOOP);
    EXPECT_TRUE(f.reachable(dir.path + "/link")) << "a link is judged by its target";
    std::filesystem::create_symlink(dir.path + "/gone", dir.path + "/dangling");
    EXPECT_FALSE(f.reachable(dir.path + "/dangling"));
    EXPECT_EQ(std::filesystem::file_size(victim), 4u);
}

TEST(Files, the_faulty_file_system_fails_each_durable_call_on_demand) {
    test_support::TempFolder dir;
    platform::files::FaultyFileSystem f;
    using platform::files::Call;
    using platform::files::WriteAt;
    const std::string file = dir.path + "/j";
    f.faults.fail(Call::create_directories_durably, EACCES);
    f.faults.fail(Call::write_durably, ENOSPC);
    f.faults.fail(Call::rename_durably, EROFS);
    f.faults.fail(Call::remove, EBUSY);
    f.faults.fail(Call::reachable, 1);
    EXPECT_EQ(f.create_directories_durably(dir.path + "/a").error(), EACCES);
    EXPECT_EQ(f.write_durably(file, "x", WriteAt::end).error(), ENOSPC);
    EXPECT_EQ(f.rename_durably(file, file + ".2").error(), EROFS);
    EXPECT_EQ(f.remove(file).error(), EBUSY);
    EXPECT_FALSE(f.reachable(dir.path));
    // The next call of each kind reaches the real one.
    ASSERT_TRUE(f.create_directories_durably(dir.path + "/a"));
    ASSERT_TRUE(f.write_durably(file, "x", WriteAt::end));
    ASSERT_TRUE(f.rename_durably(file, file + ".2"));
    EXPECT_TRUE(f.reachable(file + ".2"));
    ASSERT_TRUE(f.remove(file + ".2"));
}
