import QtQuick
import QtQuick.Controls.Basic
import Larkspire

// A round icon-only button with a tooltip.
AbstractButton {
    id: b
    property string iconName
    property string tooltip
    property color iconColor: LkTheme.text
    property int iconSize: 24
    implicitWidth: 44
    implicitHeight: 44
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: tooltip

    FocusRing {
        outset: 0
        radius: width / 2
    }

    ToolTip.visible: hovered && tooltip.length > 0
    ToolTip.text: tooltip
    ToolTip.delay: 600

    background: Rectangle {
        radius: width / 2
        color: b.down ? Qt.rgba(1, 1, 1, 0.12) : (b.hovered ? Qt.rgba(1, 1, 1, 0.06) : "transparent")
    }
    contentItem: LkIcon {
        name: b.iconName
        size: b.iconSize
        color: b.iconColor
    }
}
