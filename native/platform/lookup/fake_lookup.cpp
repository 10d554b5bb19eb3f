/*
 * Answers name lookups for tests. Each call first draws from the fault plan, then, under the
 * mutex, records the host (and, for server questions, the wait) and answers from what the test has
 * set.
 */
#include "platform/fake_lookup.h"

namespace platform::lookup {
namespace {

std::string fault_text(uint32_t code) {
    return "lookup fault " + std::to_string(code);
}

}  // namespace

lk::Expected<std::vector<IpAddress>, std::string> FakeNameLookup::host_addresses(const std::string& host) {
    // The fault is drawn before the lock, so a failed call is counted in the plan but never added
    // to `asked`.
    if (auto c = faults.next(Call::host_addresses)) return lk::unexpected(fault_text(c));
    std::lock_guard lock(mutex_);
    asked.push_back(host);
    auto it = hosts.find(host);
    if (it == hosts.end()) return lk::unexpected(std::string("Name or service not known"));
    return it->second;
}

ServerAnswer FakeNameLookup::ask_name_servers(const std::string& host, std::chrono::seconds wait) {
    if (auto c = faults.next(Call::ask_name_servers)) return {Answer::failed, fault_text(c), {}};
    std::lock_guard lock(mutex_);
    asked.push_back(host);
    waits.push_back(wait);
    // Once the queue is empty, every later question gets server_answer.
    if (first_answers.empty()) return server_answer;
    ServerAnswer told = std::move(first_answers.front());
    first_answers.pop_front();
    return told;
}

}  // namespace platform::lookup
