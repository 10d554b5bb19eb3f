// The service program with a fault hook for the crash tests: the real network steps, and after
// each journaled change of a connect the step's name is appended to $LK_E2E_STEP_LOG; when the
// running count of steps reaches $LK_E2E_CRASH_AT the process stops itself with SIGKILL there, as
// a power cut would stop it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "service_program.h"
#if __has_include("connect.h")
#include "connect.h"
#endif

namespace {

[[maybe_unused]] void after_step(std::string_view step) {
    static long count = 0;
    ++count;
    if (const char* log = std::getenv("LK_E2E_STEP_LOG")) {
        const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const std::string line = std::to_string(count) + " " + std::string(step) + "\n";
        (void)!write(fd, line.data(), line.size());
        close(fd);
    }
    if (const char* at = std::getenv("LK_E2E_CRASH_AT"); at && std::atol(at) == count)
        kill(getpid(), SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
#if __has_include("connect.h")
    service::LinuxPlatformOptions options;
    options.after_step = after_step;
    return service::program_main(args, service::linux_network_steps(std::move(options)));
#else
    return service::program_main(args, service::pending_network_steps());
#endif
}
