/*
 * In-memory service manager and service host for tests. Every call first asks its fault plan
 * whether to fail. The manager keeps services and their states in maps by name. On the host,
 * `run_dispatcher` blocks while `service_main` runs on its own thread, then marks the run ended.
 * `wait_running` sleeps on the condition variable until the service reports running or the run
 * ends. `send_control` forwards a control code to whatever handler was registered.
 */
#include "platform/fake_servicemgr.h"

namespace platform::servicemgr {

PResult<void> FakeServiceManager::connect() {
    if (auto code = faults.next(Call::connect)) return fail(code);
    return lk::Ok{};
}

PResult<void> FakeServiceManager::create_service(const ServiceConfig& config) {
    if (auto code = faults.next(Call::create_service)) return fail(code);
    // A name already present fails with service_exists; a new service starts stopped.
    if (services.count(config.name)) return fail(win32::service_exists);
    services[config.name] = config;
    states[config.name] = ServiceState::stopped;
    return lk::Ok{};
}

PResult<void> FakeServiceManager::open_service(std::string_view name) {
    if (auto code = faults.next(Call::open_service)) return fail(code);
    if (!services.count(std::string(name))) return fail(win32::service_does_not_exist);
    return lk::Ok{};
}

PResult<ServiceState> FakeServiceManager::query_status(std::string_view name) {
    if (auto code = faults.next(Call::query_status)) return fail(code);
    // An unknown name is not refused: `operator[]` inserts a value-initialized state for it.
    return states[std::string(name)];
}

PResult<void> FakeServiceManager::stop(std::string_view name) {
    if (auto code = faults.next(Call::stop)) return fail(code);
    // With `ignores_stop` the call still succeeds but the state is left as it was.
    if (!ignores_stop) states[std::string(name)] = ServiceState::stopped;
    return lk::Ok{};
}

PResult<void> FakeServiceManager::delete_service(std::string_view name) {
    if (auto code = faults.next(Call::delete_service)) return fail(code);
    // Deleting a name that is absent still succeeds.
    services.erase(std::string(name));
    states.erase(std::string(name));
    return lk::Ok{};
}

PResult<void> FakeServiceHost::run_dispatcher(std::function<void()> service_main) {
    if (auto code = faults.next(Call::run_dispatcher)) return fail(code);
    std::thread t(service_main);
    t.join();
    std::lock_guard lock(mutex_);
    // Set only after the join, so `wait_running` returns false when `service_main` ends without
    // reporting running.
    ended_ = true;
    cv_.notify_all();
    return lk::Ok{};
}

PResult<void> FakeServiceHost::register_control_handler(ControlHandler handler) {
    if (auto code = faults.next(Call::register_control_handler)) return fail(code);
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    return lk::Ok{};
}

PResult<void> FakeServiceHost::report_running() {
    if (auto code = faults.next(Call::report_running)) return fail(code);
    std::lock_guard lock(mutex_);
    running_ = true;
    // Reports are kept in call order for tests to compare.
    reports_.push_back("running");
    cv_.notify_all();
    return lk::Ok{};
}

PResult<void> FakeServiceHost::report_stopped() {
    if (auto code = faults.next(Call::report_stopped)) return fail(code);
    std::lock_guard lock(mutex_);
    reports_.push_back("stopped");
    return lk::Ok{};
}

lk::Expected<void, LockRefusal> FakeServiceHost::claim_instance(const std::string& lock_path) {
    if (auto code = faults.next(Call::claim_instance))
        return lk::Unexpected<LockRefusal>{{code, 0, lock_path, {}}};
    std::lock_guard lock(mutex_);
    claims_.push_back(lock_path);
    return lk::Ok{};
}

std::vector<std::string> FakeServiceHost::claims() {
    std::lock_guard lock(mutex_);
    return claims_;
}

bool FakeServiceHost::wait_running() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return running_ || ended_; });
    return running_;
}

uint32_t FakeServiceHost::send_control(uint32_t control) {
    ControlHandler h;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock and called outside it, so the handler can call back into this host
        // without blocking on `mutex_`.
        h = handler_;
    }
    // With no handler registered, the test gets call_not_implemented.
    return h ? h(control) : win32::call_not_implemented;
}

std::vector<std::string> FakeServiceHost::reports() {
    std::lock_guard lock(mutex_);
    return reports_;
}

}  // namespace platform::servicemgr
