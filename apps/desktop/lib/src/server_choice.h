#pragma once

#include <QList>
#include <QVariantMap>
#include <optional>

#include "src/ping_service.h"
#include "src/vpn_server.h"

// The best server: optimised ones first in gaming mode, then by ping, load and region code.
std::optional<VpnServer> pickOptimalServer(const QList<VpnServer>& servers, const PingResults& pings,
                                           bool gamingMode);

// A server as the screens read it.
QVariantMap serverMap(const VpnServer& s);
