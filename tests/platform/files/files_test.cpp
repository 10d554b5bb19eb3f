/*
 * Tests the Linux file system layer from platform::files on a real temporary folder: protecting
 * folders and files, the durable create, write, rename and remove calls, finding a folder that
 * others may change on the way to a path, and writing under a folder held by its descriptor.
 * Failures come back as plain errno values, and symlinks are refused by the calls that write or
 * protect. FaultyFileSystem wraps the real calls and fails each kind once with an errno chosen in
 * advance, after which that kind passes through. Tests that give files to root or to other users
 * skip unless run as root.
 */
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
// Views the characters of s as bytes without copying; the span is only valid while s is, which
// holds for the literals passed here.
std::span<const uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
}  // namespace

// set_protected makes a folder 0700 and a file 0600 owned by root, and it and read_file refuse a
// symlink.
TEST(Files, protects_folders_and_files_and_refuses_links) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: files are given to root";
    test_support::TempFolder dir;
    auto& f = platform::files::linux_file_system();
    const std::string folder = dir.path + "/a/b";
    ASSERT_TRUE(f.create_directories(folder));
    // Loosened first, so the 0700 checked below is the work of set_protected.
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
    // write_file leaves no k.new beside the file it wrote.
    EXPECT_FALSE(std::filesystem::exists(folder + "/k.new"));

    std::filesystem::create_symlink(folder + "/k", dir.path + "/link");
    EXPECT_FALSE(f.set_protected(dir.path + "/link"));
    EXPECT_FALSE(f.read_file(dir.path + "/link"));
    EXPECT_EQ(f.exists(dir.path + "/none").value(), false);
    EXPECT_EQ(f.exists(folder).value(), true);
    // A path through a regular file fails with ENOTDIR.
    EXPECT_EQ(f.create_directories(folder + "/k/x").error(), ENOTDIR);
}

// Runs without root: the durable calls only touch the test's own files.
TEST(Files, durable_calls_write_rename_and_remove_and_never_follow_a_link) {
    test_support::TempFolder dir;
    auto& f = platform::files::linux_file_system();
    using platform::files::WriteAt;
    const std::string folder = dir.path + "/a/b";
    const std::string file = folder + "/j";
    ASSERT_TRUE(f.create_directories_durably(folder));
    // Calling it again on folders that exist still succeeds.
    ASSERT_TRUE(f.create_directories_durably(folder)) << "folders that exist are no failure";
    // reachable is false for a name that does not exist yet.
    EXPECT_FALSE(f.reachable(file));
    // WriteAt::end appends and creates the file when it is missing, so two appends give
    // one\ntwo\n.
    ASSERT_TRUE(f.write_durably(file, "one\n", WriteAt::end));
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "created private";
    ASSERT_TRUE(f.write_durably(file, "two\n", WriteAt::end));
    auto back = f.read_file(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), "one\ntwo\n");
    // WriteAt::emptied with no bytes truncates the file to zero length, and the file stays
    // reachable.
    ASSERT_TRUE(f.write_durably(file, {}, WriteAt::emptied));
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
    EXPECT_TRUE(f.reachable(file));

    // After the rename only the new name is reachable.
    ASSERT_TRUE(f.rename_durably(file, folder + "/k"));
    EXPECT_FALSE(f.reachable(file));
    EXPECT_TRUE(f.reachable(folder + "/k"));
    ASSERT_TRUE(f.remove(folder + "/k"));
    // Removing a name that is gone, or renaming from one, reports ENOENT instead of success.
    EXPECT_EQ(f.remove(folder + "/k").error(), ENOENT);
    EXPECT_EQ(f.rename_durably(file, folder + "/k").error(), ENOENT);

    // A missing parent folder is an ENOENT failure, because write_durably makes no folders.
    EXPECT_EQ(f.write_durably(dir.path + "/none/j", "x", WriteAt::end).error(), ENOENT)
        << "no folder is made";
    ASSERT_TRUE(f.write_durably(dir.path + "/plain", "x", WriteAt::end));
    // A regular file in the middle of the path gives ENOTDIR.
    EXPECT_EQ(f.create_directories_durably(dir.path + "/plain/c").error(), ENOTDIR);

    const std::string victim = dir.path + "/victim";
    ASSERT_TRUE(f.write_durably(victim, "keep", WriteAt::end));
    std::filesystem::create_symlink(victim, dir.path + "/link");
    // Both write modes refuse a symlink with ELOOP, so the victim keeps its 4 bytes (checked at
    // the end).
    EXPECT_EQ(f.write_durably(dir.path + "/link", "x", WriteAt::end).error(), ELOOP);
    EXPECT_EQ(f.write_durably(dir.path + "/link", {}, WriteAt::emptied).error(), ELOOP);
    // reachable follows links: a link to an existing file counts, and a dangling one does not.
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
    // Each fail call arms one failure for one kind of call with the given errno.
    f.faults.fail(Call::create_directories_durably, EACCES);
    f.faults.fail(Call::write_durably, ENOSPC);
    f.faults.fail(Call::rename_durably, EROFS);
    f.faults.fail(Call::remove, EBUSY);
    f.faults.fail(Call::reachable, 1);
    EXPECT_EQ(f.create_directories_durably(dir.path + "/a").error(), EACCES);
    EXPECT_EQ(f.write_durably(file, "x", WriteAt::end).error(), ENOSPC);
    EXPECT_EQ(f.rename_durably(file, file + ".2").error(), EROFS);
    EXPECT_EQ(f.remove(file).error(), EBUSY);
    // reachable is armed too, and it answers false although dir.path exists.
    EXPECT_FALSE(f.reachable(dir.path));
    // The next call of each kind reaches the real one.
    ASSERT_TRUE(f.create_directories_durably(dir.path + "/a"));
    ASSERT_TRUE(f.write_durably(file, "x", WriteAt::end));
    ASSERT_TRUE(f.rename_durably(file, file + ".2"));
    EXPECT_TRUE(f.reachable(file + ".2"));
    ASSERT_TRUE(f.remove(file + ".2"));
}

// Who may rename or replace a folder on the way to the data root, from "/" down.
TEST(Files, names_the_first_folder_on_the_way_that_others_may_change) {
    // The cases chown folders to other users, which only root may do.
    if (geteuid() != 0) GTEST_SKIP() << "needs root: folders are given to other users";
    namespace fs = std::filesystem;
    auto& f = platform::files::linux_file_system();
    // Each case sets only the mode and owner of top; data under it and every folder above it come
    // from the temporary folder.
    struct Case {
        const char* what;
        mode_t top_mode;
        uid_t top_owner;
        // When true the expected answer is top's path, and when false an empty string.
        bool changeable;  // the top folder is named
    } cases[] = {
        {"root's, 0755", 0755, 0, false},
        {"writable by all with the sticky bit", 01777, 0, false},
        {"writable by all, no sticky bit", 0777, 0, true},
        {"writable by its group", 0775, 0, true},
        {"another user's", 0755, 65534, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::TempFolder dir;
        const std::string top = dir.path + "/top", root = top + "/data";
        fs::create_directories(root);
        ASSERT_EQ(chmod(top.c_str(), c.top_mode), 0);
        ASSERT_EQ(chown(top.c_str(), c.top_owner, c.top_owner), 0);
        // changeable_by_others returns the first folder on the way to root, from / down, that
        // someone other than root could rename or replace, and an empty string when there is none.
        // Example: at 0777 with no sticky bit anyone may rename data, so top is named, while 01777
        // adds the sticky bit, so only owners may rename entries and nothing is named.
        const auto found = f.changeable_by_others(root);
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, c.changeable ? top : "");
    }
    test_support::TempFolder dir;
    const std::string open_folder = dir.path + "/open", link = dir.path + "/link";
    fs::create_directories(open_folder + "/data");
    chmod(open_folder.c_str(), 0777);
    // The link is root's, since the test runs as root, so it is judged by its target: the 0777
    // open_folder is named, not the link.
    fs::create_directory_symlink(open_folder, link);
    auto led = f.changeable_by_others(link + "/data");
    ASSERT_TRUE(led);
    EXPECT_EQ(*led, open_folder) << "a link is judged by where it leads";
    // With the target back at 0755, lchown gives the link itself to another user, and now the link
    // is the folder named.
    chmod(open_folder.c_str(), 0755);
    ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
    led = f.changeable_by_others(link + "/data");
    ASSERT_TRUE(led);
    EXPECT_EQ(*led, link) << "another user's link";
    // A missing folder on the way fails with ENOENT rather than giving an answer.
    EXPECT_EQ(f.changeable_by_others(dir.path + "/missing/data").error(), ENOENT);
}

// A held folder is found through its descriptor: its name moved and a link to another folder in
// its place change nothing for what is written under it.
TEST(Files, what_lies_under_a_held_folder_is_written_there_after_a_swap) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the held folder must be root's";
    namespace fs = std::filesystem;
    auto& f = platform::files::linux_file_system();
    test_support::TempFolder dir;
    const std::string ours = dir.path + "/Larkspire", theirs = dir.path + "/theirs";
    fs::create_directories(ours);
    fs::create_directories(theirs);
    chmod(ours.c_str(), 0700);
    // hold_folder keeps the folder open, and held->path reaches it through that descriptor rather
    // than through the name ours.
    auto held = f.hold_folder(ours);
    ASSERT_TRUE(held);
    // The held folder is moved away, and a link to theirs is planted under its old name.
    fs::rename(ours, dir.path + "/moved");
    fs::create_directory_symlink(theirs, ours);
    ASSERT_TRUE(f.create_directories_durably(held->path + "/users/S-1-5-18"));
    ASSERT_TRUE(f.write_file(held->path + "/users/S-1-5-18/key", bytes("blob")));
    ASSERT_TRUE(f.write_durably(held->path + "/journal", "line\n", platform::files::WriteAt::end));
    // Every write went into the moved folder and nothing into theirs.
    EXPECT_TRUE(fs::is_empty(theirs));
    EXPECT_TRUE(fs::exists(dir.path + "/moved/users/S-1-5-18/key"));
    EXPECT_TRUE(fs::exists(dir.path + "/moved/journal"));

    // Now that ours is a link, holding it fails with ENOTDIR.
    EXPECT_EQ(f.hold_folder(ours).error(), ENOTDIR) << "never through a link";
    chmod(theirs.c_str(), 0777);
    // A folder writable by all is refused with EACCES.
    EXPECT_EQ(f.hold_folder(theirs).error(), EACCES) << "not root's alone";
}
