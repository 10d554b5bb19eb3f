#pragma once
// In-memory service manager and service host: calls recorded, any call made to fail, a service
// that ignores its stop, controls sent by the test.
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/fault_plan.h"
#include "platform/servicemgr.h"

namespace platform::servicemgr {

enum class Call {
    connect,
    create_service,
    open_service,
    query_status,
    stop,
    delete_service,
    run_dispatcher,
    register_control_handler,
    report_running,
    report_stopped,
    claim_instance
};

class FakeServiceManager : public ServiceManager {
public:
    FaultPlan<Call> faults;
    std::map<std::string, ServiceConfig> services;
    std::map<std::string, ServiceState> states;
    // A running service that stays running after its stop control.
    bool ignores_stop = false;

    PResult<void> connect() override;
    PResult<void> create_service(const ServiceConfig& config) override;
    PResult<void> open_service(std::string_view name) override;
    PResult<ServiceState> query_status(std::string_view name) override;
    PResult<void> stop(std::string_view name) override;
    PResult<void> delete_service(std::string_view name) override;
};

class FakeServiceHost : public ServiceHost {
public:
    FaultPlan<Call> faults;

    // Runs service_main on its own thread; returns when it has returned.
    PResult<void> run_dispatcher(std::function<void()> service_main) override;
    PResult<void> register_control_handler(ControlHandler handler) override;
    PResult<void> report_running() override;
    PResult<void> report_stopped() override;
    // A fault planned for it comes back as a refusal with that code alone.
    lk::Expected<void, LockRefusal> claim_instance(const std::string& lock_path) override;

    // Waits until Running was reported (false if service_main ended first).
    bool wait_running();
    // Sends a control to the registered handler and gives its answer.
    uint32_t send_control(uint32_t control);
    std::vector<std::string> reports();
    // The lock paths claimed.
    std::vector<std::string> claims();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    ControlHandler handler_;
    bool running_ = false, ended_ = false;
    std::vector<std::string> reports_;
    std::vector<std::string> claims_;
};

}  // namespace platform::servicemgr
