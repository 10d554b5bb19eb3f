#include "network/probes.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "errors/error_texts.h"

using errors::Code;
using errors::Known;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using platform::IpAddress;

namespace network {
namespace {

size_t drop_body(char*, size_t, size_t, void*) {
    return 0;  // the head is all the probe needs: stop the transfer at the body
}

milliseconds left_until(steady_clock::time_point end) {
    return std::max(milliseconds{0}, std::chrono::duration_cast<milliseconds>(end - steady_clock::now()));
}

// What a lost datagram makes of a request: another try may get through. A refused connection is
// an answer, and so are the certificate's and the server's failures.
bool no_answer(CURLcode rc) {
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return true;
        default:
            return false;
    }
}

std::string address_text(const platform::IpAddress& a) {
    return a.ipv4 ? platform::ipv4_text(a.v4) : "[" + platform::ipv6_text(a.v6) + "]";
}

// "host:port:address,address" for the URL's host, so that curl connects to what the DNS probe
// found; empty when the URL has no host curl can read.
std::string pinned_addresses(const std::string& url, const std::vector<IpAddress>& addresses) {
    if (addresses.empty()) return {};
    CURLU* u = curl_url();
    if (!u) return {};
    std::string entry;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        entry = std::string(host) + ":" + port + ":";
        for (size_t i = 0; i < addresses.size(); ++i) entry += (i ? "," : "") + address_text(addresses[i]);
    }
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(u);
    return entry;
}

struct Try {
    CURLcode rc = CURLE_OK;
    long status = 0;
    std::string detail;
};

Try get_head(const std::string& url, milliseconds limit, curl_slist* resolve) {
    Try t;
    CURL* curl = curl_easy_init();
    if (!curl) {
        t.rc = CURLE_FAILED_INIT;
        return t;
    }
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<milliseconds::rep>(limit.count(), 1)));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, drop_body);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    if (resolve) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
    t.rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.status);
    curl_easy_cleanup(curl);
    // Stopping at the body is how the probe ends a good response.
    if (t.rc == CURLE_WRITE_ERROR && t.status != 0) t.rc = CURLE_OK;
    if (t.rc != CURLE_OK) t.detail = detail[0] ? detail : curl_easy_strerror(t.rc);
    return t;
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

ipc::Result<std::vector<IpAddress>> dns_probe(const std::string& host, milliseconds limit) {
    return dns_probe(platform::lookup::linux_name_lookup(), host, limit);
}

ipc::Result<std::vector<IpAddress>> dns_probe(platform::lookup::NameLookup& lookup, const std::string& host,
                                              milliseconds limit) {
    using platform::lookup::Answer;
    const auto end = steady_clock::now() + limit;
    // A name server through the tunnel answers within a round trip; a longer wait only helps one
    // that is slow, so the later tries wait longer. The waits given count against LIMIT too, so
    // that answers which come back at once (a server that fails them) end the probe as well.
    std::chrono::seconds wait{1};
    milliseconds given{0};
    for (int tries = 1;; ++tries) {
        given += wait;
        auto told = lookup.ask_name_servers(host, wait);
        switch (told.answer) {
            case Answer::addresses:
                return std::move(told.addresses);
            case Answer::no_addresses:
                return ipc::fail(errors::bare(Code::dns_probe_empty));
            case Answer::no_resolver:
                return ipc::fail(errors::known(Known::dns_probe_no_resolver));
            case Answer::failed:
                return ipc::fail(errors::text(Code::dns_probe_failed, told.text));
            case Answer::no_answer:
                break;
        }
        if (tries >= 2) wait = std::chrono::seconds{2};
        if (left_until(end) < wait || given + wait > limit)
            return ipc::fail(errors::known(Known::dns_probe_no_answer));
    }
}

ipc::Result<> https_probe(const std::string& url, milliseconds limit, const std::vector<IpAddress>& addresses) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    const auto end = steady_clock::now() + limit;
    const milliseconds per_try = std::max(limit / 3, milliseconds{1000});
    curl_slist* resolve = nullptr;
    if (const std::string pinned = pinned_addresses(url, addresses); !pinned.empty())
        resolve = curl_slist_append(nullptr, pinned.c_str());
    Try t;
    for (;;) {
        t = get_head(url, std::min(per_try, std::max(left_until(end), milliseconds{1})), resolve);
        if (t.rc != CURLE_OK && no_answer(t.rc) && left_until(end) >= milliseconds{500}) {
            // A connection cut short comes back at once: a short pause keeps the tries apart.
            if (t.rc != CURLE_OPERATION_TIMEDOUT)
                std::this_thread::sleep_for(std::min(milliseconds{250}, left_until(end)));
            continue;
        }
        break;
    }
    curl_slist_free_all(resolve);
    if (t.rc == CURLE_FAILED_INIT) return ipc::fail(errors::known(Known::https_probe_no_client));
    if (t.rc != CURLE_OK) {
        if (no_answer(t.rc)) return ipc::fail(errors::known(Known::https_probe_no_answer));
        return ipc::fail(errors::text(Code::https_probe_failed, std::move(t.detail)));
    }
    if (t.status < 200 || t.status > 399)
        return ipc::fail(errors::http_status(Code::https_probe_status_failed, t.status));
    return ipc::Ok{};
}

}  // namespace network
