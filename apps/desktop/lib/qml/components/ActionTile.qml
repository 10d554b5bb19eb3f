import QtQuick
import QtQuick.Layouts
import Larkspire

// A tappable row on the card colour: icon (accent red), title, subtitle and a chevron.
Panel {
    id: tile
    property string icon
    property string title
    property string subtitle
    signal tapped()

    implicitHeight: row.implicitHeight + 28
    color: area.pressed ? Qt.lighter(LkColors.card, 1.25) : LkColors.card
    Accessible.role: Accessible.Button
    Accessible.name: title

    RowLayout {
        id: row
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 16
        anchors.rightMargin: 12
        spacing: 16
        LkIcon {
            name: tile.icon
            color: LkTheme.accent
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                Layout.fillWidth: true
                text: tile.title
                textFormat: Text.PlainText
                color: LkTheme.text
                font.pixelSize: 15
                elide: Text.ElideRight
            }
            Text {
                Layout.fillWidth: true
                text: tile.subtitle
                textFormat: Text.PlainText
                color: LkColors.muted
                font.pixelSize: 13
                wrapMode: Text.Wrap
            }
        }
        LkIcon {
            name: "chevron_right"
            color: LkColors.muted
        }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        onClicked: tile.tapped()
    }
}
