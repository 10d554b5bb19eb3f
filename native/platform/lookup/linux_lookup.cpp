#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/lookup.h"

namespace platform::lookup {
namespace {

// Answers of one type for the host, or the resolver's h_errno.
struct QueryResult {
    int answers = 0;
    int h_error = 0;
};

QueryResult query(res_state state, const std::string& host, int type) {
    unsigned char answer[NS_PACKETSZ * 4];
    const int n = res_nquery(state, host.c_str(), ns_c_in, type, answer, sizeof answer);
    if (n < 0) return {0, state->res_h_errno};
    ns_msg msg;
    if (ns_initparse(answer, n, &msg) != 0) return {0, NO_RECOVERY};
    QueryResult r;
    for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
        ns_rr rr;
        if (ns_parserr(&msg, ns_s_an, i, &rr) == 0 && ns_rr_type(rr) == type) ++r.answers;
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

    ServerAnswer ask_name_servers(const std::string& host) override {
        // A fresh resolver state reads the resolver file as it is now.
        struct __res_state state;
        std::memset(&state, 0, sizeof state);
        if (res_ninit(&state) != 0) return {Answer::no_resolver, {}};
        QueryResult a = query(&state, host, ns_t_a);
        QueryResult aaaa;
        if (a.answers == 0) aaaa = query(&state, host, ns_t_aaaa);
        res_nclose(&state);
        if (a.answers > 0 || aaaa.answers > 0) return {Answer::addresses, {}};
        // No data of either type is an empty answer; any other failure is the resolver's.
        const int err = a.h_error && a.h_error != NO_DATA ? a.h_error : aaaa.h_error;
        if (err == 0 || err == NO_DATA) return {Answer::no_addresses, {}};
        return {Answer::failed, hstrerror(err)};
    }
};

}  // namespace

NameLookup& linux_name_lookup() {
    static LinuxNameLookup lookup;
    return lookup;
}

}  // namespace platform::lookup
