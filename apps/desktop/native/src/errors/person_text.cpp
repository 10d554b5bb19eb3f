#include "errors/person_text.h"

#include <vector>

#include "errors/code.h"
#include "errors/error_texts.h"

namespace errors {
namespace {

struct Row {
    std::string_view message;
    std::string_view sentence;
};

// Exact messages. A code alone is spelled by the catalogue, so that a renamed code fails here.
const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        // The service's forms of ENETUNREACH and EHOSTUNREACH.
        {"Win32 error 1231",
         "This computer has no network connection. Check your internet connection and try again."},
        {"Win32 error 1232",
         "The VPN server cannot be reached from this network. Check your internet connection and try again."},
        {spelling(Code::endpoint_ipv4_not_found),
         "The selected server has no IPv4 address. Please choose another server."},
        {spelling(Code::route_readback_mismatch),
         "Another program changed this computer's routes while connecting. Please try again."},
        {spelling(Code::dns_probe_empty),
         "The VPN's name server gave no address for the Larkspire site. Please choose another server."},
        // The resolver's words: the system's for the server's name, the name servers' for the site.
        {"Temporary failure in name resolution",
         "The VPN server's name could not be looked up. Check your internet connection and try again."},
        {"Name or service not known", "The VPN server's name is unknown. Please choose another server."},
        {"Unknown host", "The VPN's name server does not know the Larkspire site. Please choose another server."},
        {"Host name lookup failure",
         "The VPN's name server could not look up the Larkspire site. Please choose another server."},
    };
    return table;
}

}  // namespace

std::optional<std::string_view> person_text(std::string_view message) {
    for (const Row& row : rows())
        if (row.message == message) return row.sentence;
    // The service's own sentences for a probe that got no answer stand as they are.
    static const ServiceError own[] = {known(Known::dns_probe_no_answer), known(Known::https_probe_no_answer)};
    for (const ServiceError& e : own)
        if (e.message == message) return std::string_view(e.message);
    return std::nullopt;
}

}  // namespace errors
