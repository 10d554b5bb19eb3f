#include "network/probes.h"

#include <arpa/nameser.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cstring>
#include <mutex>

#include "errors/error_texts.h"

using errors::Code;
using errors::Known;

namespace network {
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
    // A fresh resolver state reads the resolver file as the connect just left it.
    struct __res_state state;
    std::memset(&state, 0, sizeof state);
    if (res_ninit(&state) != 0) return ipc::fail(errors::known(Known::dns_probe_no_resolver));
    QueryResult a = query(&state, host, ns_t_a);
    QueryResult aaaa;
    if (a.answers == 0) aaaa = query(&state, host, ns_t_aaaa);
    res_nclose(&state);
    if (a.answers > 0 || aaaa.answers > 0) return ipc::Ok{};
    // No data of either type is an empty answer; any other failure is the resolver's.
    const int err = a.h_error && a.h_error != NO_DATA ? a.h_error : aaaa.h_error;
    if (err == 0 || err == NO_DATA) return ipc::fail(errors::bare(Code::dns_probe_empty));
    return ipc::fail(errors::text(Code::dns_probe_failed, hstrerror(err)));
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
