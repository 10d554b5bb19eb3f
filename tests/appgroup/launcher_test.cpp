// The app's program launcher: what it starts is its child, not the caller's, in a session of its
// own; bad requests get an error; it ends with the caller's end of its socket.
#include "launcher/launcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace {

// Field `n` (1-based, after the name) of /proc/<pid>/stat: 1 state, 2 ppid, 4 session.
long stat_field(pid_t pid, int n) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::string rest = text.substr(close + 2);
    for (int i = 1; i < n; ++i) rest = rest.substr(rest.find(' ') + 1);
    return std::stol(rest.substr(0, rest.find(' ')));
}

TEST(Launcher, starts_programs_as_its_own_children_in_a_session_of_their_own) {
    auto launcher = launcher::Launcher::start();
    ASSERT_NE(launcher, nullptr);
    const pid_t pid = launcher->run({"sleep", "30"});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(stat_field(pid, 2), launcher->pid()) << "the launcher is its parent, not the app";
    EXPECT_EQ(stat_field(pid, 4), pid) << "a session of its own";
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "not the caller's child";
    kill(pid, SIGTERM);
}

TEST(Launcher, refuses_bad_requests_and_reports_what_cannot_start) {
    auto launcher = launcher::Launcher::start();
    ASSERT_NE(launcher, nullptr);
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        pid_t result;
    } cases[] = {
        {"nothing", {}, -EINVAL},
        {"an empty program", {""}, -EINVAL},
        {"a NUL inside", {"echo", std::string("a\0b", 3)}, -EINVAL},
        {"an over-long request", {"echo", std::string(70 * 1024, 'x')}, -EINVAL},
        {"no such program", {"/nonexistent/larkspire-browser"}, -ENOENT},
    };
    for (const auto& c : cases) EXPECT_EQ(launcher->run(c.argv), c.result) << c.what;
    EXPECT_GT(launcher->run({"true"}), 0) << "still serving after the refusals";
}

TEST(Launcher, ends_with_the_callers_end_of_its_socket) {
    auto launcher = launcher::Launcher::start();
    ASSERT_NE(launcher, nullptr);
    const pid_t pid = launcher->pid();
    launcher.reset();  // waits for it
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
