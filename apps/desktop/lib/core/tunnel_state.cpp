/*
 * Turns a TunnelState into its enumerator's name through Qt's meta-enum.
 */
#include "core/tunnel_state.h"

#include <QMetaEnum>

QString tunnelStateName(TunnelState state) {
    return QString::fromLatin1(QMetaEnum::fromType<TunnelState>().valueToKey(static_cast<int>(state)));
}
