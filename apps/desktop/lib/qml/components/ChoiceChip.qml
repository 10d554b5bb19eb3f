import QtQuick
import QtQuick.Layouts
import Larkspire

// A pill-shaped choice with an icon; the chosen one is filled in the accent colour.
Rectangle {
    id: chip
    property string icon
    property string label
    property bool selected: false
    signal chosen()

    implicitWidth: row.implicitWidth + 24
    implicitHeight: 36
    radius: height / 2
    color: selected ? LkTheme.accent : LkColors.card
    border.width: 1
    border.color: selected ? LkTheme.accent : LkColors.border
    Accessible.role: Accessible.RadioButton
    Accessible.name: label
    Accessible.checked: selected

    RowLayout {
        id: row
        anchors.centerIn: parent
        spacing: 6
        LkIcon {
            visible: name.length > 0
            name: chip.selected ? "check" : chip.icon
            size: 18
            color: chip.selected ? "white" : LkTheme.text
        }
        Text {
            text: chip.label
            textFormat: Text.PlainText
            color: chip.selected ? "white" : LkTheme.text
            font.pixelSize: 14
        }
    }
    MouseArea {
        anchors.fill: parent
        onClicked: chip.chosen()
    }
}
