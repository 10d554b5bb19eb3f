#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/lookup.h"

namespace platform::lookup {
namespace {

// Addresses of one type for the host, or the resolver's h_errno; TIMED_OUT when no server answered.
struct QueryResult {
    std::vector<IpAddress> addresses;
    int h_error = 0;
    bool timed_out = false;
};

QueryResult query(res_state state, const std::string& host, int type) {
    unsigned char answer[NS_PACKETSZ * 4];
    errno = 0;
    const int n = res_nquery(state, host.c_str(), ns_c_in, type, answer, sizeof answer);
    if (n < 0) return {{}, state->res_h_errno, state->res_h_errno == TRY_AGAIN && errno == ETIMEDOUT};
    ns_msg msg;
    if (ns_initparse(answer, n, &msg) != 0) return {{}, NO_RECOVERY, false};
    QueryResult r;
    for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
        ns_rr rr;
        if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != type) continue;
        if (type == ns_t_a && ns_rr_rdlen(rr) == 4) {
            uint32_t v;
            std::memcpy(&v, ns_rr_rdata(rr), 4);
            r.addresses.push_back(IpAddress::of(Ipv4{ntohl(v)}));
        } else if (type == ns_t_aaaa && ns_rr_rdlen(rr) == 16) {
            Ipv6Bytes v6;
            std::memcpy(v6.data(), ns_rr_rdata(rr), 16);
            r.addresses.push_back(IpAddress::of(v6));
        }
    }
    return r;
}

class LinuxNameLookup : public NameLookup {
public:
    lk::Expected<std::vector<IpAddress>, std::string> host_addresses(const std::string& host) override {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* res = nullptr;
        const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
        if (rc != 0)
            return lk::unexpected(std::string(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
        std::vector<IpAddress> out;
        for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
            if (ai->ai_family == AF_INET) {
                const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
                out.push_back(IpAddress::of(Ipv4{ntohl(sin->sin_addr.s_addr)}));
            } else if (ai->ai_family == AF_INET6) {
                Ipv6Bytes v6;
                std::memcpy(v6.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
                out.push_back(IpAddress::of(v6));
            }
        }
        freeaddrinfo(res);
        return out;
    }

    ServerAnswer ask_name_servers(const std::string& host, std::chrono::seconds wait) override {
        // A fresh resolver state reads the resolver file as it is now.
        struct __res_state state;
        std::memset(&state, 0, sizeof state);
        if (res_ninit(&state) != 0) return {Answer::no_resolver, {}, {}};
        // One send to each server: the caller decides when to ask again, within its own limit.
        state.retry = 1;
        state.retrans = static_cast<int>(std::max<std::chrono::seconds::rep>(wait.count(), 1));
        QueryResult a = query(&state, host, ns_t_a);
        QueryResult aaaa;
        if (a.addresses.empty() && !a.timed_out) aaaa = query(&state, host, ns_t_aaaa);
        res_nclose(&state);
        if (!a.addresses.empty()) return {Answer::addresses, {}, std::move(a.addresses)};
        if (!aaaa.addresses.empty()) return {Answer::addresses, {}, std::move(aaaa.addresses)};
        // No data of either type is an empty answer; any other failure is the resolver's.
        const int err = a.h_error && a.h_error != NO_DATA ? a.h_error : aaaa.h_error;
        if (err == 0 || err == NO_DATA) return {Answer::no_addresses, {}, {}};
        // Only silence is asked again: a server that answered a failure would answer it again.
        if (a.timed_out || aaaa.timed_out) return {Answer::no_answer, hstrerror(err), {}};
        return {Answer::failed, hstrerror(err), {}};
    }
};

}  // namespace

NameLookup& linux_name_lookup() {
    static LinuxNameLookup lookup;
    return lookup;
}

}  // namespace platform::lookup
