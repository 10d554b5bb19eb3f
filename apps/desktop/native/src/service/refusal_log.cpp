#include "service/refusal_log.h"

#include "service/event_log.h"

namespace service {
namespace {

std::string seconds_text(std::chrono::milliseconds d) {
    const auto ms = d.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

RefusalLog::RefusalLog(std::chrono::milliseconds interval, std::function<void(const std::string&)> write)
    : interval_(interval), write_(std::move(write)), thread_([this] { run(); }) {}

RefusalLog::~RefusalLog() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
    std::lock_guard lock(mutex_);
    close_windows(Clock::now(), true);
}

void RefusalLog::write(const std::string& text) {
    const std::string body = "client refused: " + text;
    if (!write_) {
        event_log::write_line(event_log::Priority::error, body);
        return;
    }
    write_(event_log::journal_line(event_log::Priority::error, body));
}

void RefusalLog::refused(uint32_t uid, const ipc::ServiceError& error) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    Key key{uid, error.code.spelling(), error.message};
    if (auto at = windows_.find(key); at != windows_.end()) {
        ++at->second.repeats;
        return;
    }
    if (windows_.size() >= refusal_log_windows) {
        if (others_++ == 0) others_since_ = now;
        return;
    }
    windows_.emplace(std::move(key), Window{now + interval_, 0});
    write(error.code.spelling() + ": " + error.message);
    changed_.notify_all();
}

void RefusalLog::close_windows(Clock::time_point now, bool all) {
    for (auto at = windows_.begin(); at != windows_.end();) {
        auto& [key, window] = *at;
        if (!all && window.ends > now) {
            ++at;
            continue;
        }
        if (window.repeats == 0) {
            // Quiet for a whole interval: the next refusal is news again.
            at = windows_.erase(at);
            continue;
        }
        const auto& [uid, code, message] = key;
        write(code + ": " + message + ": " + std::to_string(window.repeats) + " more from uid " +
              std::to_string(uid) + " in " + seconds_text(interval_));
        window = Window{now + interval_, 0};
        ++at;
    }
    if (others_ > 0 && (all || others_since_ + interval_ <= now)) {
        write(std::to_string(others_) + " more of other users and codes in " + seconds_text(interval_));
        others_ = 0;
    }
}

void RefusalLog::run() {
    std::unique_lock lock(mutex_);
    while (!ending_) {
        auto next = Clock::time_point::max();
        for (const auto& [key, window] : windows_) next = std::min(next, window.ends);
        if (others_ > 0) next = std::min(next, others_since_ + interval_);
        if (next == Clock::time_point::max()) {
            changed_.wait(lock);
        } else {
            changed_.wait_until(lock, next);
        }
        if (!ending_) close_windows(Clock::now(), false);
    }
}

}  // namespace service
