import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Larkspire

// A pill-shaped choice with an icon; the chosen one is filled in the accent colour.
AbstractButton {
    id: chip
    property string iconName
    property string label
    property bool selected: false
    signal chosen()

    implicitWidth: row.implicitWidth + 24
    implicitHeight: 36
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.RadioButton
    Accessible.name: label
    Accessible.checkable: true
    Accessible.checked: selected
    // What the accessibility tree reports (the control writes its own over the two above).
    property int accessibleRole: Accessible.RadioButton
    property bool accessibleChecked: selected
    onClicked: chosen()

    background: Rectangle {
        radius: height / 2
        color: chip.selected ? LkTheme.accent : LkColors.card
        border.width: 1
        border.color: chip.selected ? LkTheme.accent : LkColors.border
    }
    contentItem: Item {
        RowLayout {
            id: row
            anchors.centerIn: parent
            spacing: 6
            LkIcon {
                visible: name.length > 0
                name: chip.selected ? "check" : chip.iconName
                size: 18
                color: chip.selected ? "white" : LkTheme.text
            }
            LkText {
                text: chip.label
                color: chip.selected ? "white" : LkTheme.text
                font.pixelSize: 14
            }
        }
    }
    FocusRing {
        radius: height / 2 + outset
    }
}
