/*
 * Exercises the recovery journal file on disk. reset_journal creates or empties it, append_journal
 * adds one record per line, read_journal returns the records in order or fails as a whole, and
 * remove_journal deletes it. The JournalFile fixture places the journal in nested subfolders of a
 * fresh temporary folder, so each test starts with neither the file nor its folders. Its raw write
 * and read helpers bypass the journal code, to plant exact bytes and to check that a failed read
 * left them untouched. Failures are checked to carry the recovery_journal_failed code.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "service/journal/journal.h"
#include "support/temp_folder.h"

namespace {
namespace fs = std::filesystem;
using namespace journal;

class JournalFile : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = folder_.path;
        // The parent folders do not exist yet, which the missing-folder, create-folder and
        // removed-folder tests rely on.
        path_ = root_ / "ProgramData" / "Larkspire" / "recovery.jsonl";
    }
    // Binary mode keeps line ends such as \r\n exactly as given; folders are created first,
    // because the file may not exist yet.
    void write_raw(const std::string& bytes) {
        fs::create_directories(path_.parent_path());
        std::ofstream(path_, std::ios::binary) << bytes;
    }
    // Reads the whole file in binary mode so tests can compare exact bytes after a failed read.
    std::string contents() {
        std::ifstream in(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    test_support::TempFolder folder_{"lk-journal"};
    fs::path root_, path_;
};

// Lines exactly as encode_record writes them, used to build raw journal files.
const char* started = R"({"kind":"tunnel_started","interface_luid":5})";
const char* route =
    R"({"kind":"route_added","family":2,"prefix":"0.0.0.0/1","next_hop":"0.0.0.0","interface_luid":5})";

TEST_F(JournalFile, missing_file_or_folder_reads_empty_and_removes_fine) {
    // A missing file or folder reads as an empty journal, and removing a journal that is not there
    // still succeeds.
    auto records = read_journal(path_);
    ASSERT_TRUE(records);
    EXPECT_TRUE(records->empty());
    EXPECT_TRUE(remove_journal(path_));
}

TEST_F(JournalFile, reset_creates_folders_and_an_empty_file_and_empties_an_existing_one) {
    ASSERT_TRUE(reset_journal(path_));
    EXPECT_TRUE(fs::exists(path_));
    EXPECT_EQ(fs::file_size(path_), 0u);
    ASSERT_TRUE(append_journal(path_, TunnelStarted{5}));
    // reset truncates an existing file: after one appended record it is back to zero bytes.
    ASSERT_TRUE(reset_journal(path_));
    EXPECT_EQ(fs::file_size(path_), 0u);
}

TEST_F(JournalFile, appended_records_read_back_in_order_one_line_each) {
    ASSERT_TRUE(reset_journal(path_));
    const std::vector<RecoveryRecord> written = {
        TunnelStarted{5}, RouteAdded{2, "198.51.100.20/32", "192.168.1.1", 7}, WfpInstalled{"P", "S"},
        RouteAdded{2, "0.0.0.0/1", "0.0.0.0", 5}, DnsSet{"G"}};
    for (const auto& r : written) ASSERT_TRUE(append_journal(path_, r));
    auto back = read_journal(path_);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, written);
    const std::string text = contents();
    // Five records give exactly five line feeds, no carriage return and a final newline, so each
    // append writes one line ending in \n.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
}

TEST_F(JournalFile, line_ends_and_empty_lines) {
    struct Case {
        std::string bytes;
        size_t records;
    } cases[] = {
        {"", 0},
        {"\n\n\n", 0},
        {"\r\n\r\n", 0},
        {std::string(started) + "\r\n" + route + "\r\n", 2},
        {std::string(started) + "\n\n" + route, 2},
        {std::string(started) + "\n" + route + "\n", 2},
    };
    // Empty lines are skipped whether they end in LF or CRLF, a CR before the LF is dropped, and
    // the last line needs no newline.
    for (const auto& c : cases) {
        write_raw(c.bytes);
        auto back = read_journal(path_);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(back->size(), c.records) << c.bytes;
    }
}

TEST_F(JournalFile, a_bad_line_fails_the_whole_read_and_leaves_the_file_alone) {
    struct Case {
        std::string bytes;
    } cases[] = {
        {std::string(started) + "\n   \n" + route + "\n"},
        {std::string(started) + "\n{\"kind\":\"nope\"}\n" + route + "\n"},
        {std::string(started) + "\n" + "{\"kind\":\"dns_set\",\"interface_guid\":\"\xff\"}\n"},
        {std::string(started) + "\n" + started + started + "\n"},
    };
    // A line of spaces is not skipped like an empty one but fails the read, as do an unknown kind,
    // invalid UTF-8 and two records on one line. The file's bytes are compared after each failure,
    // showing a read never rewrites them.
    for (const auto& c : cases) {
        write_raw(c.bytes);
        auto back = read_journal(path_);
        ASSERT_FALSE(back);
        EXPECT_EQ(back.error().code.spelling(), "recovery_journal_failed");
        EXPECT_EQ(contents(), c.bytes);
    }
}

TEST_F(JournalFile, torn_last_line_fails_the_read_and_is_not_repaired) {
    // A crash in the middle of an append leaves part of a line: the read refuses the journal, so
    // recovery undoes nothing on a guess and the next replay sees the same bytes.
    const std::string torn = std::string(started) + "\n" + R"({"kind":"route_added","family":2,"pre)";
    write_raw(torn);
    auto back = read_journal(path_);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().code.spelling(), "recovery_journal_failed");
    EXPECT_EQ(contents(), torn);
    // A complete last line without its line feed is a record.
    write_raw(std::string(started) + "\n" + route);
    ASSERT_EQ(read_journal(path_)->size(), 2u);
}

TEST_F(JournalFile, append_after_the_folder_was_removed_fails_with_the_path_text) {
    ASSERT_TRUE(reset_journal(path_));
    fs::remove_all(path_.parent_path());
    // append opens the file only in an existing folder, and the operating system's error text
    // becomes the message.
    auto r = append_journal(path_, TunnelStarted{1});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code.spelling(), "recovery_journal_failed");
    EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(path_.parent_path())) << "append never creates the folder";
}

TEST_F(JournalFile, append_creates_a_missing_file_in_an_existing_folder) {
    fs::create_directories(path_.parent_path());
    ASSERT_TRUE(append_journal(path_, TunnelStarted{3}));
    EXPECT_EQ(read_journal(path_)->size(), 1u);
}

TEST_F(JournalFile, a_link_planted_where_the_journal_goes_is_never_followed) {
    const fs::path target = root_ / "victim";
    std::ofstream(target) << "keep me";
    fs::create_directories(path_.parent_path());
    fs::create_symlink(target, path_);
    // Read and appended to, the link is refused; a connect's reset puts it aside, unread, and
    // starts a journal of its own.
    EXPECT_FALSE(read_journal(path_));
    EXPECT_FALSE(append_journal(path_, RecoveryRecord{TunnelStarted{5}}));
    // reset replaces the link itself rather than writing through it, so the target keeps its
    // bytes.
    ASSERT_TRUE(reset_journal(path_));
    EXPECT_FALSE(fs::is_symlink(path_));
    ASSERT_TRUE(append_journal(path_, RecoveryRecord{TunnelStarted{5}}));
    EXPECT_EQ(contents(), std::string(started) + "\n");
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
}

TEST_F(JournalFile, remove_deletes_the_file) {
    ASSERT_TRUE(reset_journal(path_));
    ASSERT_TRUE(remove_journal(path_));
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(JournalFile, unreadable_file_is_an_io_error) {
    // Opening fails because a folder sits at the file's path, and the message carries the
    // operating system's error suffix.
    fs::create_directories(path_);  // a folder where the file should be
    auto back = read_journal(path_);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().code.spelling(), "recovery_journal_failed");
    EXPECT_NE(back.error().message.find("(os error"), std::string::npos) << back.error().message;
}

// The child appends, reports over the pipe, then waits to be killed by SIGKILL, so no code after
// the append runs and nothing is flushed on exit. Reading the journal afterwards shows the record
// was already in the file when append returned.
TEST_F(JournalFile, record_survives_kill9_right_after_append_returns) {
    ASSERT_TRUE(reset_journal(path_));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        const bool ok = bool(append_journal(path_, RouteAdded{2, "10.0.0.0/8", "192.168.1.1", 9}));
        // Sends y or n, so the parent can check append's result after the child is dead.
        const char byte = ok ? 'y' : 'n';
        (void)!write(ready[1], &byte, 1);
        pause();  // killed here, never exits by itself
        _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    // Blocks until the child's append has returned.
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(byte, 'y');
    auto back = read_journal(path_);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ(std::get<RouteAdded>((*back)[0]).prefix, "10.0.0.0/8");
}

}  // namespace
