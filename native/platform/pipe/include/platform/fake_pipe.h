#pragma once
// In-memory pipe for tests: connections are socketpairs, every call is recorded, and any call
// can be made to fail on its Nth use with a given Windows error number.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/fault_plan.h"
#include "platform/pipe.h"

namespace platform::pipe {

enum class Call { create_instance, connect_client, greet, flush, disconnect, wait, open };

class FakePipeServer : public PipeServer {
public:
    FaultPlan<Call> faults;
    // Set: connect_client waits for a client, or for wake(), instead of failing at once.
    bool waits_for_clients = false;
    // A waiting connect_client returns (failing) once.
    void wake();
    // A client arrives: the returned end is the client's; the server's end waits for connect_client.
    // SERVER_END, when given, learns the number the server's end will have.
    lk::UniqueFd client_connects(int* server_end = nullptr);

    PResult<void> create_instance() override;
    PResult<lk::UniqueFd> connect_client() override;
    // The fake's clients wait for no instance: nothing is sent.
    PResult<void> greet(int client) override;
    PResult<void> flush(int client) override;
    PResult<void> disconnect(int client) override;

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<lk::UniqueFd> pending_;
    bool woken_ = false;
};

class FakePipeClient : public PipeClient {
public:
    FaultPlan<Call> faults;
    // The server side of the next connection; the test reads the request and writes the answer.
    lk::UniqueFd server_accepts();
    // Names and limits the client waited with, in order.
    std::vector<std::pair<std::string, std::chrono::milliseconds>> waits;

    PResult<PipeInstance> wait(std::string_view name, std::chrono::milliseconds limit) override;
    PResult<lk::UniqueFd> open(PipeInstance instance) override;

private:
    std::mutex mutex_;
    std::deque<lk::UniqueFd> pending_;
};

}  // namespace platform::pipe
