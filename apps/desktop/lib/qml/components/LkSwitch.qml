import QtQuick
import QtQuick.Controls.Basic
import Larkspire

// An on/off switch in the accent colour.
Switch {
    id: s
    padding: 0
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.CheckBox
    FocusRing {
        radius: height / 2 + outset
    }
    implicitWidth: 48
    implicitHeight: 28
    indicator: Rectangle {
        implicitWidth: 48
        implicitHeight: 28
        x: s.leftPadding
        y: parent.height / 2 - height / 2
        radius: height / 2
        color: s.checked ? LkTheme.accent : LkColors.border
        border.width: s.checked ? 0 : 2
        border.color: LkPalette.outline
        Behavior on color { ColorAnimation { duration: 150 } }
        Rectangle {
            width: s.checked ? 20 : 14
            height: width
            radius: width / 2
            y: (parent.height - height) / 2
            x: s.checked ? parent.width - width - 4 : 7
            color: s.checked ? "white" : LkPalette.outline
            Behavior on x { NumberAnimation { duration: 150 } }
        }
    }
    contentItem: Item {}
}
