#pragma once
// The health check's two outside probes: the product site's name resolves, and its root page
// answers over HTTPS. Targets default to the build settings; tests point them at a lab server.
// On a lossy link one lost datagram must not fail a tunnel that works, so each probe asks again
// after a try that got no answer, within its own limit.
#include <chrono>
#include <string>
#include <vector>

#include "base/ip_address.h"
#include "errors/service_error.h"
#include "platform/lookup.h"

namespace network {

using platform::IpAddress;

const std::string& site_host();
const std::string& site_url();

// The host's addresses through the resolver file's name servers (A, then AAAA); any address
// passes. A question without an answer is asked again (each try waiting longer) while LIMIT lasts;
// the first try is made even when LIMIT is spent.
ipc::Result<std::vector<IpAddress>> dns_probe(const std::string& host, std::chrono::milliseconds limit);
// The same through LOOKUP.
ipc::Result<std::vector<IpAddress>> dns_probe(platform::lookup::NameLookup& lookup, const std::string& host,
                                              std::chrono::milliseconds limit);
// GET of the root address, all of it within LIMIT; a final status of 200 to 399 passes. The body
// is not read. With ADDRESSES (what the DNS probe found) the host is not looked up again. While
// no answer has come, another try starts on a new connection every fifth of LIMIT (at once after a
// try cut short), beside those still running: a connection whose handshake lost a packet waits
// out its retransmission, a new one need not.
ipc::Result<> https_probe(const std::string& url, std::chrono::milliseconds limit,
                          const std::vector<IpAddress>& addresses = {});

}  // namespace network
