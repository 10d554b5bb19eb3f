#pragma once
// The health check's two outside probes: the product site's name resolves, and its root page
// answers over HTTPS. Targets default to the build settings; tests point them at a lab server.
#include <chrono>
#include <string>

#include "errors/service_error.h"
#include "platform/lookup.h"

namespace network {

const std::string& site_host();
const std::string& site_url();

// The host through the resolver file's name servers (A, then AAAA); any address passes.
ipc::Result<> dns_probe(const std::string& host = site_host());
// The same through LOOKUP.
ipc::Result<> dns_probe(platform::lookup::NameLookup& lookup, const std::string& host);
// GET of the root address within LIMIT; a final status of 200 to 399 passes. The body is not read.
ipc::Result<> https_probe(const std::string& url, std::chrono::milliseconds limit);

}  // namespace network
