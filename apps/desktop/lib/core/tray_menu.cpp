#include "core/tray_menu.h"

QList<TrayMenuItem> trayMenuItems(TunnelState state) {
    const TrayMenuItem separator{QString(), QString(), true};
    const TrayMenuItem connect{QStringLiteral("connect"), QStringLiteral("Connect VPN")};
    const TrayMenuItem disconnect{QStringLiteral("disconnect"), QStringLiteral("Disconnect VPN")};
    QList<TrayMenuItem> items = {{QStringLiteral("show"), QStringLiteral("Show Larkspire")}, separator};
    if (state != TunnelState::connected) items << connect;
    // After a failure (a failed connect, a lost tunnel or a disconnect the service did not finish)
    // a tunnel may still be up: the tray must still be able to take it down.
    if (state == TunnelState::connected || state == TunnelState::error) items << disconnect;
    items << separator << TrayMenuItem{QStringLiteral("quit"), QStringLiteral("Quit")};
    return items;
}
