// The controller's backend sessions: one per tunnel, its record kept in the preferences until the
// backend closed it, so a session a previous run left open is closed at the next start.
#include "core/preferences.h"
#include "src/peer_provisioner.h"
#include "src/vpn_controller.h"

namespace {

// Closed, or answered "not found": the backend holds no open session of that id for this sign-in,
// so its record can never be closed from here and is settled too (a record of another account's
// session would otherwise be retried at every start, forever).
bool _sessionSettled(const Result<void>& closed) {
    if (closed) return true;
    const AppError& e = closed.error();
    return e.kind == AppError::Kind::function && e.status == 404;
}

}  // namespace

VoidTask VpnController::recoverOrphanSession() {
    const QVariant id = prefs_->value(prefkeys::orphanSessionId);
    if (!id.isValid() || id.toString().isEmpty()) return VoidTask::settled(ok());
    VoidTask out;
    const qint64 in = prefs_->value(prefkeys::orphanBytesIn, 0).toLongLong();
    const qint64 outBytes = prefs_->value(prefkeys::orphanBytesOut, 0).toLongLong();
    provisioner_->endSession(in, outBytes, QStringLiteral("orphan_recovered"), id.toString())
        .then(this, [this, out](const Result<void>& r) {
            // Any other failure keeps the record for the next start.
            if (_sessionSettled(r)) clearOrphanSession();
            out.settle(ok());
        });
    return out;
}

void VpnController::startSession(const QString& peerId, const QString& deviceId) {
    PendingSession pending;
    provisioner_->startSession(deviceId, peerId).then(this, [pending](const Result<QString>& r) {
        // A session that could not be recorded is no session.
        pending.settle(r ? std::optional<QString>(*r) : std::nullopt);
    });
    pendingSession_ = pending;
    pending.then(this, [this, pending](const Result<std::optional<QString>>& r) {
        // A disconnect or a failed poll that took the pending result closes the session itself.
        if (!pendingSession_ || !pendingSession_->sameAs(pending)) return;
        pendingSession_.reset();
        if (state_ == TunnelState::connected && *r) {
            sessionId_ = **r;
            persistOrphanSession(**r, {});
            notify();
        }
    });
}

void VpnController::persistOrphanSession(const QString& id, Counters counters) {
    prefs_->setValue(prefkeys::orphanSessionId, id);
    prefs_->setValue(prefkeys::orphanBytesIn, counters.rx);
    prefs_->setValue(prefkeys::orphanBytesOut, counters.tx);
    prefs_->sync();
}

void VpnController::clearOrphanSession() {
    prefs_->remove(prefkeys::orphanSessionId);
    prefs_->remove(prefkeys::orphanBytesIn);
    prefs_->remove(prefkeys::orphanBytesOut);
    prefs_->sync();
}

VoidTask VpnController::finishSession(const QString& reason, std::optional<PendingSession> pending,
                                      std::optional<QString> sessionId, Counters counters) {
    VoidTask out;
    const auto close = [this, reason, counters, out](const std::optional<QString>& id) {
        if (!id) return out.settle(ok());
        persistOrphanSession(*id, counters);
        provisioner_->endSession(counters.rx, counters.tx, reason, *id)
            .then(this, [this, out](const Result<void>& r) {
                // A session that could not be closed keeps its record for the next start.
                if (_sessionSettled(r)) clearOrphanSession();
                out.settle(ok());
            });
    };
    if (sessionId) {
        close(sessionId);
    } else if (pending) {
        pending->then(this,
                      [close](const Result<std::optional<QString>>& r) { close(r ? *r : std::nullopt); });
    } else {
        out.settle(ok());
    }
    return out;
}
