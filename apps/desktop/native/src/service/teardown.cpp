#include "service/connect.h"
#include "service/journal/journal.h"
#include "errors/error_texts.h"

namespace service {
namespace {

// What stays on the machine when the undo of a record fails.
std::string left_behind(const journal::RecoveryRecord& record) {
    if (const auto* route = std::get_if<journal::RouteAdded>(&record)) return "route " + route->prefix;
    if (std::holds_alternative<journal::DnsSet>(record)) return "the DNS settings of the tunnel interface";
    if (std::holds_alternative<journal::WfpInstalled>(record)) return "the firewall filters";
    return "the tunnel";
}

}  // namespace

ipc::Result<> teardown_session(ConnectPlatform& p, TunnelSession& session) {
    if (session.phase != TunnelPhase::rolling_back) {
        if (auto moved = transition_state(session.phase, TunnelPhase::rolling_back); !moved) return moved;
        write_snapshot(session);
    }
    auto records = journal::read_journal(session.journal);
    if (!records) return ipc::fail(std::move(records).error());
    // Every record is attempted; the newest failure is the one reported.
    std::optional<ipc::ServiceError> first_failure;
    std::string left;
    const auto failed = [&](ipc::ServiceError error, const std::string& what) {
        if (!first_failure) first_failure = std::move(error);
        if (left.find(what) == std::string::npos) left += (left.empty() ? "" : ", ") + what;
    };
    for (auto it = records->rbegin(); it != records->rend(); ++it) {
        if (auto undone = undo_record(p, session, *it); !undone)
            failed(std::move(undone).error(), left_behind(*it));
    }
    // What a crash or a failed append kept out of the journal, once the tunnel is stopped.
    // Its failure is often the same as a record's (one cause): named once.
    if (auto swept = remove_own_leftovers(p); !swept && swept.error() != first_failure)
        failed(std::move(swept).error(), "leftovers outside the journal");
    if (first_failure) {
        if (auto moved = transition_state(session.phase, TunnelPhase::recovery_required); !moved)
            return moved;
        write_snapshot(session);
        // The answer says what stays and why; the journal keeps every record for the next replay.
        session.status.message = errors::rollback_incomplete(left, *first_failure);
        return ipc::fail(std::move(*first_failure));
    }
    if (auto removed = journal::remove_journal(session.journal); !removed) return removed;
    if (p.after_step) p.after_step("removed");
    if (auto moved = transition_state(session.phase, TunnelPhase::disconnected); !moved) return moved;
    write_snapshot(session);
    return ipc::Ok{};
}

}  // namespace service
