#include "network/probes.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "errors/error_texts.h"
#include "network/network.h"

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

// An IPv6 address stands in brackets where a port may follow it.
std::string address_text(const IpAddress& a) {
    return a.ipv4 ? ip_text(a) : "[" + ip_text(a) + "]";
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

struct Outcome {
    CURLcode rc = CURLE_OPERATION_TIMEDOUT;
    long status = 0;
    std::string detail;
};

// One GET of the probe on a connection of its own.
struct Try {
    CURL* easy = nullptr;
    char detail[CURL_ERROR_SIZE] = {};
};

std::unique_ptr<Try> start_try(CURLM* multi, const std::string& url, milliseconds limit, curl_slist* resolve) {
    auto t = std::make_unique<Try>();
    t->easy = curl_easy_init();
    if (!t->easy) return nullptr;
    curl_easy_setopt(t->easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(t->easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<milliseconds::rep>(limit.count(), 1)));
    curl_easy_setopt(t->easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(t->easy, CURLOPT_ERRORBUFFER, t->detail);
    curl_easy_setopt(t->easy, CURLOPT_WRITEFUNCTION, drop_body);
    curl_easy_setopt(t->easy, CURLOPT_PROTOCOLS_STR, "https");
    // Each try makes its own connection: a fresh one is what a lost handshake packet needs.
    curl_easy_setopt(t->easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(t->easy, CURLOPT_FORBID_REUSE, 1L);
    if (resolve) curl_easy_setopt(t->easy, CURLOPT_RESOLVE, resolve);
    if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
        curl_easy_cleanup(t->easy);
        return nullptr;
    }
    return t;
}

Outcome outcome_of(const Try& t, CURLcode rc) {
    Outcome o{rc, 0, {}};
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &o.status);
    // Stopping at the body is how the probe ends a good response.
    if (o.rc == CURLE_WRITE_ERROR && o.status != 0) o.rc = CURLE_OK;
    if (o.rc != CURLE_OK) o.detail = t.detail[0] ? t.detail : curl_easy_strerror(o.rc);
    return o;
}

// The probe's tries: the first at once, another on a new connection every STAGGER while none has
// an answer (or at once when the last one failed without one), each running until END. The first
// answer ends them all: a response, or a failure that is an answer (a certificate, a refusal).
Outcome run_tries(const std::string& url, steady_clock::time_point end, milliseconds stagger,
                  curl_slist* resolve) {
    Outcome last;
    CURLM* multi = curl_multi_init();
    if (!multi) return {CURLE_FAILED_INIT, 0, {}};
    std::vector<std::unique_ptr<Try>> tries;
    auto next_start = steady_clock::now();
    bool answered = false;
    while (!answered) {
        const auto now = steady_clock::now();
        if (now >= next_start && left_until(end) >= milliseconds{500}) {
            auto t = start_try(multi, url, left_until(end), resolve);
            if (!t && tries.empty()) {
                last = {CURLE_FAILED_INIT, 0, {}};
                break;
            }
            if (t) tries.push_back(std::move(t));
            next_start = now + stagger;
        }
        int running = 0;
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
            if (m->msg != CURLMSG_DONE) continue;
            for (const auto& t : tries) {
                if (t->easy != m->easy_handle) continue;
                last = outcome_of(*t, m->data.result);
                if (last.rc == CURLE_OK || !no_answer(last.rc)) answered = true;
                // A try cut short leaves room for the next one soon.
                next_start = std::min(next_start, steady_clock::now() + milliseconds{250});
            }
        }
        if (answered || (running == 0 && left_until(end) < milliseconds{500})) break;
        const auto until_next = std::chrono::duration_cast<milliseconds>(next_start - steady_clock::now());
        const auto wait = std::clamp(std::min(until_next, left_until(end)), milliseconds{1}, milliseconds{1000});
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    for (const auto& t : tries) {
        curl_multi_remove_handle(multi, t->easy);
        curl_easy_cleanup(t->easy);
    }
    curl_multi_cleanup(multi);
    return last;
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
    curl_slist* resolve = nullptr;
    if (const std::string pinned = pinned_addresses(url, addresses); !pinned.empty())
        resolve = curl_slist_append(nullptr, pinned.c_str());
    Outcome t = run_tries(url, steady_clock::now() + limit, std::max(limit / 5, milliseconds{1000}), resolve);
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
