#pragma once

#include <QList>
#include <QString>

#include "core/tunnel_state.h"

struct TrayMenuItem {
    QString key;  // empty for a separator
    QString label;
    bool separator = false;

    bool operator==(const TrayMenuItem&) const = default;
};

// The tray menu for a connection state: show, separator, connect (not when connected), disconnect
// (when connected or after a failure), separator, quit.
QList<TrayMenuItem> trayMenuItems(TunnelState state);
