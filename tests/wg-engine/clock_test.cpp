// The engine's own clock counts time the machine spends asleep. A suspend cannot be made in a test,
// but a time namespace can move the boot-time clock away from the monotonic one, which stops
// during a suspend: a clock that reads the right one sees the offset.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>

#include "lk/unique_fd.h"
#include "wg/engine.h"

namespace {

using namespace std::chrono_literals;

constexpr int64_t offset_sec = 1'000'000;
constexpr int no_time_namespace = 77;

// In a child whose children live in a time namespace whose boot-time clock is OFFSET_SEC ahead:
// the system clock's boot time minus the monotonic clock, in seconds, written to OUT.
[[noreturn]] void measure_in_time_namespace(int out) {
    if (unshare(CLONE_NEWTIME) != 0) _exit(no_time_namespace);
    const std::string offsets = "boottime " + std::to_string(offset_sec) + " 0\n";
    const int fd = open("/proc/self/timens_offsets", O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, offsets.data(), offsets.size()) != static_cast<ssize_t>(offsets.size()))
        _exit(no_time_namespace);
    close(fd);
    const pid_t inner = fork();
    if (inner == 0) {
        timespec mono{};
        clock_gettime(CLOCK_MONOTONIC, &mono);
        const auto boot = wg::system_clock().since_boot();
        const int64_t ahead =
            std::chrono::duration_cast<std::chrono::seconds>(boot - std::chrono::seconds(mono.tv_sec))
                .count();
        _exit(write(out, &ahead, sizeof ahead) == sizeof ahead ? 0 : 1);
    }
    int status = 0;
    if (inner < 0 || waitpid(inner, &status, 0) != inner) _exit(1);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

TEST(SystemClock, is_the_clock_that_counts_time_asleep) {
    if (geteuid() != 0) GTEST_SKIP() << "a time namespace needs root";
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    lk::UniqueFd read_end(fds[0]), write_end(fds[1]);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) measure_in_time_namespace(write_end.get());
    write_end.reset();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == no_time_namespace) GTEST_SKIP() << "no time namespaces here";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    int64_t ahead = 0;
    ASSERT_EQ(read(read_end.get(), &ahead, sizeof ahead), static_cast<ssize_t>(sizeof ahead));
    // Time this machine itself has slept since its boot only adds to the offset.
    EXPECT_GE(ahead, offset_sec - 1);
}

}  // namespace
