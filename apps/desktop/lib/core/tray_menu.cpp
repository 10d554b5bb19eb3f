#include "core/tray_menu.h"

QList<TrayMenuItem> trayMenuItems(TunnelState state) {
    const TrayMenuItem separator{QString(), QString(), true};
    const TrayMenuItem middle =
        state == TunnelState::connected
            ? TrayMenuItem{QStringLiteral("disconnect"), QStringLiteral("Disconnect VPN")}
            : TrayMenuItem{QStringLiteral("connect"), QStringLiteral("Connect VPN")};
    return {{QStringLiteral("show"), QStringLiteral("Show Larkspire")},
            separator,
            middle,
            separator,
            {QStringLiteral("quit"), QStringLiteral("Quit")}};
}
