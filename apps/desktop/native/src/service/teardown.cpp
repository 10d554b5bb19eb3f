#include "service/connect.h"
#include "service/journal/journal.h"

namespace service {

ipc::Result<> teardown_session(ConnectPlatform& p, TunnelSession& session) {
    if (session.phase != TunnelPhase::rolling_back) {
        if (auto moved = transition_state(session.phase, TunnelPhase::rolling_back); !moved) return moved;
        write_snapshot(session);
    }
    auto records = journal::read_journal(session.journal);
    if (!records) return ipc::fail(std::move(records).error());
    // Every record is attempted; the newest failure is the one reported.
    std::optional<ipc::ServiceError> first_failure;
    for (auto it = records->rbegin(); it != records->rend(); ++it) {
        auto undone = undo_record(p, session, *it);
        if (!undone && !first_failure) first_failure = std::move(undone).error();
    }
    // What a crash or a failed append kept out of the journal, once the tunnel is stopped.
    if (auto swept = remove_own_leftovers(p); !swept && !first_failure)
        first_failure = std::move(swept).error();
    if (first_failure) {
        if (auto moved = transition_state(session.phase, TunnelPhase::recovery_required); !moved)
            return moved;
        write_snapshot(session);
        return ipc::fail(std::move(*first_failure));
    }
    if (auto removed = journal::remove_journal(session.journal); !removed) return removed;
    if (p.after_step) p.after_step("removed");
    if (auto moved = transition_state(session.phase, TunnelPhase::disconnected); !moved) return moved;
    write_snapshot(session);
    return ipc::Ok{};
}

}  // namespace service
