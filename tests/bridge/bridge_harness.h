#pragma once
// Runs the real bridge program with pipes on its three standard streams, inside a network
// namespace of its own, and a small stand-in for the service on the same namespace's pipe.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lk/unique_fd.h"
#include "support/child_process.h"
#include "support/network_namespace.h"

namespace bridge_test {

using test_support::in_namespace;
using test_support::new_network_namespace;

// A frame: the 4-byte little-endian length, then the body.
std::string frame(const std::string& body);
// A frame header announcing `length` bytes, without a body.
std::string frame_header(uint32_t length);

class BridgeProcess {
public:
    // Starts the program with no arguments and an empty environment inside `netns`.
    BridgeProcess(int netns);
    // The same with the program at `program` (a copy of it).
    BridgeProcess(int netns, const std::string& program);

    void write(const std::string& bytes);
    void close_input();
    // Closes the reading end of the program's standard output: its next write fails.
    void close_output();
    // The next answer line without its line feed; nothing at the end of the output.
    std::optional<std::string> read_line();
    // Every byte written to standard output from now on until it is closed.
    std::string read_rest();
    // Waits for the program to end; its exit status as waitpid gives it.
    int wait();
    // What the program wrote to standard error (after it ended).
    std::string error_output();

private:
    test_support::ChildProcess child_;
};

// The reply the stand-in sends for one request: raw bytes (a frame or a broken one), then it
// closes the connection. Nothing: it closes without answering.
using Reply = std::optional<std::string>;

class FakeService {
public:
    // Serves one client at a time on the pipe's name inside `netns`, listening as the
    // effective user `euid`. When `refuse` says so for a connection, the service waits for the
    // request and closes with it still unread, as a service that refuses the client does.
    FakeService(int netns, std::function<Reply(const std::string& body)> answer, uid_t euid = 0,
                std::function<bool()> refuse = {});
    ~FakeService();

    // Request bodies in the order they came; a connection that sent no complete frame before it
    // closed is recorded as the text "<closed>".
    std::vector<std::string> requests();
    // Blocks until at least `n` requests were recorded.
    std::vector<std::string> wait_requests(std::size_t n);

private:
    void serve();

    int netns_;
    std::function<Reply(const std::string&)> answer_;
    uid_t euid_;
    std::function<bool()> refuse_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> requests_;
    bool ready_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// Holds the pipe's one instance, as another bridge whose request is in progress would.
class PipeHolder {
public:
    explicit PipeHolder(int netns);
    ~PipeHolder();

private:
    lk::UniqueFd fd_;
};

}  // namespace bridge_test
