#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>

// The user-facing connection state that the VPN controller holds and the tray follows.
namespace TunnelStates {
Q_NAMESPACE
QML_NAMED_ELEMENT(TunnelState)

enum class TunnelState { disconnected, connecting, connected, disconnecting, error };
Q_ENUM_NS(TunnelState)

}  // namespace TunnelStates

using TunnelState = TunnelStates::TunnelState;

// "connected", "error", ...: the enumerator's own name.
QString tunnelStateName(TunnelState state);
