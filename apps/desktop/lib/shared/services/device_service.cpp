/*
 * Talks to the backend about this account's devices. Registration goes through an edge function
 * with auth recovery, the list through a table read, and rename or revoke through RPCs. Each
 * method returns a Task that it settles from the backend's callback, turning transport errors and
 * malformed answers into failures.
 */
#include "shared/services/device_service.h"

#include <QJsonArray>
#include <QSysInfo>
#include <QTimeZone>

#include "shared/backend/backend_client.h"

namespace {

Result<std::optional<QString>> _optionalText(const QJsonObject& row, const char* name) {
    const QJsonValue v = row.value(QLatin1String(name));
    // Missing and null both mean absent; any other non-text value is a format failure.
    if (v.isUndefined() || v.isNull()) return std::optional<QString>();
    if (!v.isString())
        return failure(AppError::format(QStringLiteral("\"%1\" is not a text").arg(QLatin1String(name))));
    return std::optional<QString>(v.toString());
}

}  // namespace

std::optional<QDateTime> parseDeviceDate(const QJsonValue& v) {
    if (!v.isString() || v.toString().isEmpty()) return std::nullopt;
    // Tries the form with milliseconds first, then the plain one; text that neither form accepts
    // gives none.
    QDateTime t = QDateTime::fromString(v.toString(), Qt::ISODateWithMs);
    if (!t.isValid()) t = QDateTime::fromString(v.toString(), Qt::ISODate);
    if (!t.isValid()) return std::nullopt;
    return t.toLocalTime();
}

Result<RegisteredDevice> RegisteredDevice::fromJson(const QJsonObject& row) {
    RegisteredDevice d;
    const QJsonValue id = row.value(QStringLiteral("id"));
    if (!id.isString()) return failure(AppError::format(QStringLiteral("\"id\" is not a text")));
    d.id = id.toString();
    // Platform is still checked for type, so a non-text platform fails the whole row.
    const auto name = _optionalText(row, "name");
    if (!name) return failure(name.error());
    const auto status = _optionalText(row, "status");
    if (!status) return failure(status.error());
    const auto platform = _optionalText(row, "platform");
    if (!platform) return failure(platform.error());
    // An absent name or status falls back to "Unknown Device" or "active", so such a row counts as
    // active.
    d.name = name->value_or(QStringLiteral("Unknown Device"));
    d.status = status->value_or(QStringLiteral("active"));
    d.lastSeenAt = parseDeviceDate(row.value(QStringLiteral("last_seen_at")));
    return d;
}

QString deviceName() {
    return QStringLiteral("Larkspire Desktop (") + QSysInfo::kernelType() + QStringLiteral(")");
}

// E.g. UTC+05:30 is 19800 seconds, which gives 330 minutes.
int timezoneOffsetMinutes() {
    // Integer division truncates toward zero, as the backend expects.
    return QDateTime::currentDateTime().offsetFromUtc() / 60;
}

DeviceService::DeviceService(BackendClient* client, AuthRecoveryOptions recovery, QObject* parent)
    : QObject(parent), client_(client), recovery_(recovery) {}

Task<QString> DeviceService::registerDevice(const QString& publicKey) {
    Task<QString> out;
    const QJsonObject body{{QStringLiteral("wg_public_key"), publicKey},
                           {QStringLiteral("device_name"), deviceName()},
                           {QStringLiteral("platform"), QStringLiteral("desktop")},
                           {QStringLiteral("timezone_offset_minutes"), timezoneOffsetMinutes()}};
    // Allows one transient-network retry; a rejected sign-in signs the user out through
    // invokeFunctionWithAuthRecovery.
    invokeFunctionWithAuthRecovery(client_, QStringLiteral("register_device"), body, 1, recovery_)
        ->then(this, [out](const BackendResult& r) {
            if (!r.ok) return out.settle(failure(r.error));
            const QJsonValue id = r.data.toObject().value(QStringLiteral("device_id"));
            // A non-object answer, and a missing or non-text device_id, both end in the same
            // format failure.
            if (!r.data.isObject() || !id.isString()) {
                return out.settle(
                    failure(AppError::format(QStringLiteral("the answer has no text \"device_id\""))));
            }
            out.settle(id.toString());
        });
    return out;
}

Task<QList<RegisteredDevice>> DeviceService::listDevices() {
    Task<QList<RegisteredDevice>> out;
    // Newest created first, with rows that have no created_at last.
    const RestQuery query =
        RestQuery()
            .columns(QStringLiteral("id,name,platform,status,last_seen_at,created_at,kicked_at"))
            .order(QStringLiteral("created_at"), false, true);
    client_->select(QStringLiteral("devices"), query)->then(this, [out](const BackendResult& r) {
        if (!r.ok) return out.settle(failure(r.error));
        QList<RegisteredDevice> devices;
        // A non-array answer reads as an empty array and settles an empty list.
        for (const QJsonValue& row : r.data.toArray()) {
            auto d = RegisteredDevice::fromJson(row.toObject());
            // One malformed row fails the whole list rather than being skipped.
            if (!d) return out.settle(failure(d.error()));
            devices << *d;
        }
        out.settle(devices);
    });
    return out;
}

VoidTask DeviceService::rpcCall(const QString& name, const QJsonObject& params) {
    VoidTask out;
    client_->rpc(name, params)->then(this, [out](const BackendResult& r) {
        // The RPC's answer body is ignored; only success or failure is reported.
        out.settle(r.ok ? ok() : Result<void>(failure(r.error)));
    });
    return out;
}

VoidTask DeviceService::renameDevice(const QString& deviceId, const QString& name) {
    return rpcCall(QStringLiteral("rename_device"),
                   {{QStringLiteral("p_device_id"), deviceId}, {QStringLiteral("p_name"), name}});
}

VoidTask DeviceService::revokeDevice(const QString& deviceId) {
    return rpcCall(QStringLiteral("revoke_device"), {{QStringLiteral("p_device_id"), deviceId}});
}
