#pragma once
// Name lookups: a host's addresses through the system's resolver (getaddrinfo, as Winsock's
// lookup), and a question put straight to the name servers of the resolver file.
#include <chrono>
#include <string>
#include <vector>

#include "base/ip_address.h"
#include "lk/expected.h"

namespace platform::lookup {

// What the name servers told of a host.
enum class Answer {
    addresses,     // at least one A (or, with no A, AAAA) record
    no_addresses,  // no data of either type
    no_resolver,   // the resolver could not be set up from its file
    no_answer,     // no name server answered in time (ask again)
    failed,        // the question failed for good (no such host, a refusal); the text says why
};

struct ServerAnswer {
    Answer answer = Answer::addresses;
    std::string text;  // the resolver's words for a failure
    std::vector<IpAddress> addresses;  // with `addresses`: in the answer's order
};

class NameLookup {
public:
    virtual ~NameLookup() = default;
    // The host's addresses in the resolver's order, or the resolver's text of its error.
    virtual lk::Expected<std::vector<IpAddress>, std::string> host_addresses(const std::string& host) = 0;
    // The host's A records, then its AAAA records when it has no A, from the name servers the
    // resolver file names now (read afresh for each question, never from a cache). Each question
    // is sent once to each server, which has WAIT (whole seconds, at least one) to answer.
    virtual ServerAnswer ask_name_servers(const std::string& host, std::chrono::seconds wait) = 0;
};

NameLookup& linux_name_lookup();

}  // namespace platform::lookup
