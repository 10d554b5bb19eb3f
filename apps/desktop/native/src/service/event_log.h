#pragma once
// The service's lines for the service manager's journal (standard error): one line for each
// failure a person may need to look into afterwards, "<what failed>: <code>: <message>". The
// message is the service's own error text, or for a failure a bad network brings the sentence the
// person reads on screen; it never holds a key nor anything of the user's traffic. A run in which
// nothing fails writes nothing. Each line carries its priority (error, or warning for a step left
// out or a filter set put back).
#include <string>
#include <string_view>

#include "errors/service_error.h"

namespace service::event_log {

// The priorities of sd-daemon's line prefixes.
enum class Priority { error = 3, warning = 4, notice = 5 };

// TEXT as one line for the journal: its priority prefix ("<3>"), any line break made a space,
// and the line feed.
std::string journal_line(Priority priority, std::string_view text);

// dns_rewrite: what another program wrote into the resolver file while a tunnel was up could
// not be saved or followed (the tunnel's servers still go on top when they can).
enum class Failure { connect, teardown, recovery, client_refused, dns_rewrite };

void write_failure(Failure what, const ipc::ServiceError& error);
// One line of TEXT at PRIORITY.
void write_line(Priority priority, std::string_view text);

// A connect that goes on without the owner's app permit: "<4>app permit left out: <why>".
void write_app_permit_left_out(std::string_view why);

}  // namespace service::event_log
