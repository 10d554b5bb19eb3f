#include "network/probes.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>

#include "errors/error_texts.h"

using errors::Code;
using errors::Known;

namespace network {
namespace {

size_t drop_body(char*, size_t, size_t, void*) {
    return 0;  // the head is all the probe needs: stop the transfer at the body
}

}  // namespace

const std::string& site_host() {
    static const std::string host = LARKSPIRE_SITE_HOST;
    return host;
}
const std::string& site_url() {
    static const std::string url = LARKSPIRE_SITE_URL;
    return url;
}

ipc::Result<> dns_probe(const std::string& host) {
    return dns_probe(platform::lookup::linux_name_lookup(), host);
}

ipc::Result<> dns_probe(platform::lookup::NameLookup& lookup, const std::string& host) {
    using platform::lookup::Answer;
    const auto told = lookup.ask_name_servers(host);
    switch (told.answer) {
        case Answer::addresses:
            return ipc::Ok{};
        case Answer::no_addresses:
            return ipc::fail(errors::bare(Code::dns_probe_empty));
        case Answer::no_resolver:
            return ipc::fail(errors::known(Known::dns_probe_no_resolver));
        case Answer::failed:
            return ipc::fail(errors::text(Code::dns_probe_failed, told.text));
    }
    return ipc::fail(errors::text(Code::dns_probe_failed, told.text));
}

ipc::Result<> https_probe(const std::string& url, std::chrono::milliseconds limit) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (!curl) return ipc::fail(errors::known(Known::https_probe_no_client));
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, drop_body);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    // Stopping at the body is how the probe ends a good response; anything else failed.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && status != 0)) {
        std::string text = detail[0] ? detail : curl_easy_strerror(rc);
        return ipc::fail(errors::text(Code::https_probe_failed, std::move(text)));
    }
    if (status < 200 || status > 399)
        return ipc::fail(errors::http_status(Code::https_probe_status_failed, status));
    return ipc::Ok{};
}

}  // namespace network
