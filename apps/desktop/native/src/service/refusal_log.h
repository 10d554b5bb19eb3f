#pragma once
// Refused clients in the journal without flooding it: the first refusal of a user with a code and
// message gets its line at once; the repeats within the interval that follows are counted and
// written as one line when it ends, and so on while they go on. Only the code, the message and
// the user's number are written, nothing of the request or the client's image.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "errors/service_error.h"

namespace service {

class RefusalLog {
public:
    // WRITE takes each whole journal line; none: standard error.
    explicit RefusalLog(std::chrono::milliseconds interval, std::function<void(const std::string&)> write = {});
    // What was counted and not written yet is written now.
    ~RefusalLog();
    RefusalLog(const RefusalLog&) = delete;
    RefusalLog& operator=(const RefusalLog&) = delete;

    void refused(uint32_t uid, const ipc::ServiceError& error);

private:
    using Clock = std::chrono::steady_clock;
    using Key = std::tuple<uint32_t, std::string, std::string>;  // uid, code, message
    struct Window {
        Clock::time_point ends;
        uint64_t repeats = 0;
    };
    void run();
    // Writes the sums of the windows that ended by NOW (all with `all`); the lock is held.
    void close_windows(Clock::time_point now, bool all);
    void write(const std::string& text);

    const std::chrono::milliseconds interval_;
    std::function<void(const std::string&)> write_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<Key, Window> windows_;
    // Refusals that found every window taken, summed together.
    uint64_t others_ = 0;
    Clock::time_point others_since_{};
    bool ending_ = false;
    std::thread thread_;
};

// How many windows are kept at once; refusals beyond them are summed in one line of their own.
inline constexpr size_t refusal_log_windows = 256;

}  // namespace service
