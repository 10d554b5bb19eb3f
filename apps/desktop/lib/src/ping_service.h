#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>

#include "core/task.h"
#include "src/vpn_server.h"

// How fast one host accepted (or refused) a TCP connection; no latency means no answer at all.
struct PingResult {
    std::optional<std::chrono::microseconds> latency;
    bool failed = true;

    static PingResult success(std::chrono::microseconds d) { return {d, false}; }
    static PingResult failure() { return {}; }
    // Whole milliseconds; no answer sorts after every answer.
    qint64 sortKey() const;
};

inline constexpr qint64 kNoPingKey = 0x40000000;

using PingResults = QHash<QString, PingResult>;

struct PingOptions {
    QList<quint16> ports = {443, 80, 22};
    int connectTimeoutMs = 1500;
    int workers = 5;
};

// Measures how fast hosts accept TCP connections: a refused or reset connection also counts as an
// answer (the host is there, only not on that port).
class PingService : public QObject {
    Q_OBJECT
public:
    explicit PingService(PingOptions options = {}, QObject* parent = nullptr);

    // The one instance of the run.
    static PingService* instance();

    // An entry for every target; at most `workers` hosts are measured at a time, in list order.
    Task<PingResults> pingMany(const QStringList& targets);
    Task<PingResult> ping(const QString& host);
    Task<std::optional<std::chrono::microseconds>> connectOnce(const QString& host, quint16 port);

private:
    void pingFrom(const QString& host, int portIndex, Task<PingResult> out);

    PingOptions options_;
};
