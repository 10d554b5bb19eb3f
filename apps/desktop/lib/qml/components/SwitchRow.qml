import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Larkspire

// A setting with its title, a one-line description and a switch; `switched` carries the new value.
ItemDelegate {
    id: row
    property string title
    property string subtitle
    property bool on
    signal switched(bool value)
    Layout.fillWidth: true
    implicitHeight: Math.max(64, content.implicitHeight + 20)
    leftPadding: 16
    rightPadding: 14
    background: Item {}
    // The switch is the one stop for the keyboard; the row is for the pointer.
    focusPolicy: Qt.NoFocus
    Accessible.name: title
    Accessible.description: subtitle
    onClicked: row.switched(!row.on)

    contentItem: RowLayout {
        id: content
        spacing: 12
        ColumnLayout {
            spacing: 3
            Layout.fillWidth: true
            LkText {
                text: row.title
                font.pixelSize: 15
                Layout.fillWidth: true
                elide: Text.ElideRight
            }
            LkText {
                objectName: "subtitle"
                text: row.subtitle
                font.pixelSize: 12
                color: LkColors.muted
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
        }
        LkSwitch {
            objectName: "switch"
            checked: row.on
            Accessible.name: row.title
            Accessible.description: row.subtitle
            // The switch shows the model's value; a click asks for the change and waits for it.
            onToggled: {
                const wanted = checked
                checked = Qt.binding(() => row.on)
                row.switched(wanted)
            }
        }
    }
}
