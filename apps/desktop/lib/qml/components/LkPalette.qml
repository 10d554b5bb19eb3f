pragma Singleton
import QtQuick
import Larkspire

// The theme's derived colours of the dark scheme, beside the fixed ones of LkColors and LkTheme.
QtObject {
    readonly property color surfaceContainer: "#1E1E21"
    readonly property color outline: "#5C5C61"
    readonly property color onSurfaceVariant: "#C4C4C9"
    readonly property color error: LkTheme.accent
    readonly property color disconnectedGrey: "#9E9E9E"
}
