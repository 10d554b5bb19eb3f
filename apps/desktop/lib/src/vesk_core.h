#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <optional>

#include "src/vpn_core.h"

struct VeskCoreOptions {
    int connectTimeoutMs = 45000;
    int requestTimeoutMs = 15000;
    int shutdownTimeoutMs = 2000;
    QString appDir;   // empty: the folder of the running app
    QString workDir;  // empty: the current working directory
};

// The bridge's file name on this platform.
inline constexpr char kBridgeFileName[] = "larkspire_desktop_core";

// Where the bridge is looked for, in order: $LARKSPIRE_VESK_CORE (when set and not empty), the
// app's own folder, then the developer build folders under the working directory.
QStringList bridgeCandidates(const VeskCoreOptions& options);
// The first candidate that is an executable regular file.
Result<QString> findBridgeExecutable(const VeskCoreOptions& options);

// Runs the bridge as a child process and speaks JSON lines with it. Requests are
// numbered from 1 for the whole life of this object, also across restarts of the child; replies
// are matched by id in any order.
class VeskCore : public QObject, public VpnCore {
    Q_OBJECT
public:
    explicit VeskCore(VeskCoreOptions options = {}, QObject* parent = nullptr);
    ~VeskCore() override;

    VoidTask start() override;
    Task<QJsonObject> request(const QString& command, const JsonMembers& payload = {}) override;
    Task<TunnelStatus> connect(const PeerConfig& config, bool allowLan, bool killSwitchEnabled) override;
    Task<TunnelStatus> disconnect() override;
    Task<TunnelStatus> status() override;
    Task<TunnelStats> stats() override;
    Task<QString> publicKey() override;
    VoidTask dispose() override;
    // Runs the event loop until every bridge process this client started has ended (after
    // dispose() it answers "shutdown" or is killed), at most `timeoutMs`.
    void waitForEnd(int timeoutMs);

    bool running() const { return process_ != nullptr; }
    quint64 nextId() const { return nextId_; }
    // The process id of the running child, 0 when none runs.
    qint64 childPid() const { return process_ ? process_->processId() : 0; }

private:
    Task<QJsonObject> requestWithin(const QString& command, const JsonMembers& payload, int timeoutMs);
    void send(const QString& command, const JsonMembers& payload, int timeoutMs, Task<QJsonObject> out);
    void readOutput(QProcess* p, bool atEnd);
    void handleLine(const QByteArray& line);
    void handleExit(QProcess* p);
    void failPending(const AppError& error);
    void detach(QProcess* p);
    Task<TunnelStatus> statusRequest(const QString& command, const JsonMembers& payload = {});

    VeskCoreOptions options_;
    QProcess* process_ = nullptr;
    QByteArray stdoutBuffer_;
    QHash<quint64, Task<QJsonObject>> pending_;
    quint64 nextId_ = 1;
    std::optional<VoidTask> starting_;  // the start under way, shared by every caller
};
