/*
 * Converts between the tunnel service's JSON and the app's types. compactJson and JsonMembers
 * write compact JSON text, and PeerConfig::toJson fills members with the peer settings and the two
 * tunnel switches. On the way back, TunnelStatus::fromJson reads the phase, connected flag, stats
 * and message. It leans on TunnelStats::fromJson and _counter, which turn missing counters into
 * zero and reject non-numbers. Unknown phase text reads as disconnected.
 */
#include "src/vpn_core.h"

#include <QJsonArray>
#include <QJsonDocument>

QByteArray compactJson(const QJsonValue& value) {
    // QJsonDocument holds only arrays and objects: wrap the value and cut the brackets.
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // Example: the string a is wrapped as ["a"], and mid(1, size-2) keeps "a" with its quotes.
    return wrapped.mid(1, wrapped.size() - 2);
}

// Members are written in the order members holds them, each name as a quoted JSON string. An empty
// list gives {}.
QByteArray JsonMembers::compact() const {
    QByteArray out = "{";
    bool first = true;
    for (const auto& [name, value] : members) {
        if (!first) out += ',';
        first = false;
        out += compactJson(QJsonValue(name));
        out += ':';
        out += compactJson(value);
    }
    out += '}';
    return out;
}

JsonMembers PeerConfig::toJson(bool killSwitchEnabled, bool allowLan) const {
    JsonMembers m;
    m.add(QStringLiteral("tunnel_ip"), tunnelIp)
        .add(QStringLiteral("dns"), QJsonArray::fromStringList(dns))
        .add(QStringLiteral("endpoint"), endpoint)
        .add(QStringLiteral("server_public_key"), serverPublicKey)
        .add(QStringLiteral("allowed_ips"), QJsonArray::fromStringList(allowedIps))
        .add(QStringLiteral("persistent_keepalive"), persistentKeepalive)
        .add(QStringLiteral("mtu"), mtu)
        .add(QStringLiteral("kill_switch_enabled"), killSwitchEnabled)
        .add(QStringLiteral("allow_lan"), allowLan);
    return m;
}

TunnelPhase phaseFromWire(const QString& text) {
    static const QPair<const char*, TunnelPhase> kPhases[] = {
        {"preparing", TunnelPhase::preparing},      {"waiting_handshake", TunnelPhase::waitingHandshake},
        {"healthy", TunnelPhase::healthy},          {"disconnecting", TunnelPhase::disconnecting},
        {"rolling_back", TunnelPhase::rollingBack}, {"recovery_required", TunnelPhase::recoveryRequired},
    };
    // Text not in the table, including "disconnected" itself, falls through to disconnected.
    for (const auto& [wire, phase] : kPhases) {
        if (text == QLatin1String(wire)) return phase;
    }
    return TunnelPhase::disconnected;
}

QString jsonText(const QJsonValue& v) {
    // Strings come back without quotes; any other value becomes its compact JSON text, so 3 gives
    // "3".
    if (v.isString()) return v.toString();
    return QString::fromUtf8(compactJson(v));
}

namespace {

Result<qint64> _counter(const QJsonObject& o, const char* name) {
    const QJsonValue v = o.value(QLatin1String(name));
    // A missing or null counter counts as zero, while a string such as "12" is a format error
    // naming the field.
    if (v.isUndefined() || v.isNull()) return qint64{0};
    if (!v.isDouble()) {
        return failure(AppError::format(QStringLiteral("\"%1\" is not a number").arg(QLatin1String(name))));
    }
    // Counters arrive as whole numbers in practice; a fraction is cut off.
    return static_cast<qint64>(v.toDouble());
}

}  // namespace

Result<TunnelStats> TunnelStats::fromJson(const QJsonObject& o) {
    TunnelStats s;
    // The first bad counter fails the whole read, checked in the order rx, tx, handshake.
    const auto rx = _counter(o, "rx_bytes");
    if (!rx) return failure(rx.error());
    const auto tx = _counter(o, "tx_bytes");
    if (!tx) return failure(tx.error());
    const auto hs = _counter(o, "last_handshake_sec");
    if (!hs) return failure(hs.error());
    s.rxBytes = *rx;
    s.txBytes = *tx;
    s.lastHandshakeSec = *hs;
    return s;
}

Result<TunnelStatus> TunnelStatus::fromJson(const QJsonObject& o) {
    TunnelStatus s;
    const QJsonValue phase = o.value(QStringLiteral("phase"));
    // A missing phase is disconnected. A non-string phase is matched as its JSON text, so it never
    // equals a phase name.
    s.phase = phase.isUndefined() ? TunnelPhase::disconnected : phaseFromWire(jsonText(phase));
    const QJsonValue connected = o.value(QStringLiteral("connected"));
    // Example: "connected": true with phase "preparing" still gives false; only a healthy phase
    // with a literal true counts.
    s.connected = s.phase == TunnelPhase::healthy && connected.isBool() && connected.toBool();
    const QJsonValue stats = o.value(QStringLiteral("stats"));
    // Absent or non-object stats read as an empty object, so all counters become zero.
    auto st = TunnelStats::fromJson(stats.isObject() ? stats.toObject() : QJsonObject());
    if (!st) return failure(st.error());
    s.stats = *st;
    const QJsonValue message = o.value(QStringLiteral("message"));
    // The message is kept only when present and not null; a non-string message becomes its JSON
    // text.
    if (!message.isUndefined() && !message.isNull()) s.message = jsonText(message);
    return s;
}
