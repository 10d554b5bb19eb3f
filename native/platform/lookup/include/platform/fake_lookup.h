#pragma once
// Name lookups for tests: answers the test sets, any call failed on demand.
#include <deque>
#include <map>
#include <mutex>

#include "base/fault_plan.h"
#include "platform/lookup.h"

namespace platform::lookup {

enum class Call { host_addresses, ask_name_servers };

class FakeNameLookup : public NameLookup {
public:
    // A planned fault fails host_addresses with "lookup fault <code>" and ask_name_servers with
    // `failed` and the same text.
    FaultPlan<Call> faults;
    // Addresses by host; a host not listed is unknown.
    std::map<std::string, std::vector<IpAddress>> hosts;
    // What the name servers answer to every question, after the FIRST_ANSWERS, in order.
    ServerAnswer server_answer;
    std::deque<ServerAnswer> first_answers;
    // Every host asked, in order, and the wait each question was given.
    std::vector<std::string> asked;
    std::vector<std::chrono::seconds> waits;

    lk::Expected<std::vector<IpAddress>, std::string> host_addresses(const std::string& host) override;
    ServerAnswer ask_name_servers(const std::string& host, std::chrono::seconds wait) override;

private:
    std::mutex mutex_;
};

}  // namespace platform::lookup
