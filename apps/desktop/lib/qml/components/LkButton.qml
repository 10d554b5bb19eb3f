import QtQuick
import QtQuick.Controls.Basic
import Larkspire

// The app's button: "filled" (accent by default), "outlined" or "text"; an optional leading icon
// and a busy state that shows a small white progress indicator instead of the label.
Button {
    id: b
    property string kind: "filled"
    property string iconName
    property color fill: LkTheme.accent
    property color foreground: kind === "filled" ? "white" : (kind === "text" ? LkTheme.accent : LkTheme.text)
    property color borderColor: LkColors.border
    property bool busy: false
    property int fontSize: 15
    property bool elide: false
    // Why the button cannot be pressed, said with "Unavailable" when it is disabled.
    property string unavailableReason

    implicitHeight: kind === "text" ? 40 : LkTheme.buttonMinHeight
    implicitWidth: kind === "text" ? Math.max(64, row.implicitWidth + 24)
                                   : Math.max(LkTheme.buttonMinWidth, row.implicitWidth + 48)
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    Accessible.name: text
    // Also said in words, for readers that do not announce the disabled state.
    Accessible.description: enabled ? "" : (unavailableReason.length > 0 ? "Unavailable. " + unavailableReason
                                                                          : "Unavailable")

    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8
            visible: !b.busy
            LkIcon {
                visible: b.iconName.length > 0
                name: b.iconName
                size: 20
                color: b.enabled ? b.foreground : LkColors.muted
                anchors.verticalCenter: parent.verticalCenter
            }
            LkText {
                id: label
                text: b.text
                font.pixelSize: b.fontSize
                font.bold: true
                color: b.enabled ? b.foreground : LkColors.muted
                anchors.verticalCenter: parent.verticalCenter
                elide: b.elide ? Text.ElideRight : Text.ElideNone
                width: b.elide ? Math.min(implicitWidth, b.availableWidth - (b.iconName.length > 0 ? 28 : 0))
                               : implicitWidth
            }
        }
        Spinner {
            anchors.centerIn: parent
            visible: b.busy
            width: 20
            height: 20
            color: "white"
        }
    }
    FocusRing {
        radius: b.kind === "text" ? 8 : height / 2 + outset
    }
    background: Rectangle {
        radius: b.kind === "text" ? 8 : height / 2
        color: {
            if (b.kind !== "filled") return b.hovered && b.enabled ? Qt.rgba(1, 1, 1, 0.05) : "transparent"
            if (!b.enabled) return LkColors.border
            return b.down ? Qt.darker(b.fill, 1.15) : (b.hovered ? Qt.lighter(b.fill, 1.08) : b.fill)
        }
        border.width: b.kind === "outlined" ? 1 : 0
        border.color: b.borderColor
    }
}
