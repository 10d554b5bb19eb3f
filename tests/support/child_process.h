#pragma once
// Child processes of a test: shell commands with their output, and programs started with pipes on
// their standard streams, optionally in a network namespace, with the service's socket folder of
// a test, or as another user. Every wait has a limit, so a hang becomes a failure.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lk/unique_fd.h"

namespace test_support {

// How long a test waits for an event before it calls the wait failed.
inline constexpr std::chrono::seconds event_limit{60};

// TEXT as one word of a shell command.
std::string quote(const std::string& text);
// Runs a shell command; its exit status (-1 when it did not exit normally).
int sh(const std::string& command);
// Runs a shell command with its output thrown away; true when it exits with 0.
bool succeeds(const std::string& command);
// A shell command's standard output.
std::string sh_out(const std::string& command);
struct CommandResult {
    int status = -1;  // exit status, -1 when it did not end normally
    std::string out;  // standard output and standard error together
};
CommandResult shell(const std::string& command);

// The exit code in a status as waitpid gives it; -1 when the process did not exit normally.
int exit_code(int status);

// Reads lines from a descriptor it does not own, each within a time limit.
class LineReader {
public:
    explicit LineReader(int fd = -1) : fd_(fd) {}
    // A line without its line feed; nothing at the end of the stream or when the limit passed
    // (`at_end()` tells the two apart).
    std::optional<std::string> next(std::chrono::milliseconds limit = event_limit);
    // Every byte up to the end of the stream, after the lines already taken; nothing when the
    // stream stayed open past the limit.
    std::optional<std::string> rest(std::chrono::milliseconds limit = event_limit);
    bool at_end() const { return end_; }

private:
    // Reads once into the buffer; false when the limit passed first.
    bool fill(std::chrono::steady_clock::time_point deadline);

    int fd_;
    std::string buffer_;
    bool end_ = false;
};

// How a child is started: Launch({program, args...}).in_netns(fd).as_user(uid)...
struct Launch {
    explicit Launch(std::vector<std::string> program_and_args) : argv(std::move(program_and_args)) {}
    // Exactly these "NAME=value" instead of this process's environment.
    Launch& with_env(std::vector<std::string> entries) { return env = std::move(entries), *this; }
    // One "NAME=value" over this process's environment.
    Launch& add_env(std::string entry) { return added_env.push_back(std::move(entry)), *this; }
    Launch& in_netns(int fd) { return netns = fd, *this; }
    // FOLDER is mounted over the service's socket folder in a mount namespace of the child's own.
    Launch& with_pipe_folder(std::string folder) { return pipe_folder = std::move(folder), *this; }
    // Not root: the child runs as this user and group, with no other groups.
    Launch& as_user(uid_t user) { return uid = user, *this; }
    // Standard output or error to a file (appended) instead of a pipe to this process.
    Launch& stdout_to(std::string path) { return stdout_path = std::move(path), *this; }
    Launch& stderr_to(std::string path) { return stderr_path = std::move(path), *this; }
    // Standard error is this process's own (the test's output).
    Launch& keep_stderr() { return inherit_stderr = true, *this; }

    std::vector<std::string> argv;  // argv[0] is the program; without a folder it is looked up in PATH
    std::optional<std::vector<std::string>> env;
    std::vector<std::string> added_env;
    int netns = -1;
    std::string pipe_folder;
    uid_t uid = 0;
    std::string stdout_path, stderr_path;
    bool inherit_stderr = false;
};

class ChildProcess {
public:
    explicit ChildProcess(const Launch& launch);  // throws when it cannot start
    // A child still running is killed and reaped.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Writes all of BYTES to its standard input; false when it no longer reads.
    bool write(const std::string& bytes);
    void close_input() { in_.reset(); }
    // Closes the reading end of its standard output: its next write there fails.
    void close_output();
    std::optional<std::string> read_line(std::chrono::milliseconds limit = event_limit) {
        return lines_.next(limit);
    }
    std::optional<std::string> read_rest(std::chrono::milliseconds limit = event_limit) {
        return lines_.rest(limit);
    }
    // True once its standard output reached its end.
    bool output_ended() const { return lines_.at_end(); }
    // What it wrote to standard error, up to the end of the stream (call when it has ended).
    std::string error_output();
    // Waits for the end: the status as waitpid gives it; nothing when the limit passed first.
    std::optional<int> wait(std::chrono::milliseconds limit = event_limit);
    bool running() const { return pid_ > 0 && !status_; }
    void signal(int sig);

private:
    pid_t pid_ = -1;
    lk::UniqueFd in_, out_, err_, pidfd_;
    LineReader lines_;
    std::string stderr_path_;
    std::optional<int> status_;
};

}  // namespace test_support
