import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Larkspire

// A tappable row on the card colour: icon (accent red), title, subtitle and a chevron.
AbstractButton {
    id: tile
    property string iconName
    property string title
    property string subtitle
    signal tapped()

    implicitHeight: row.implicitHeight + 28
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.description: subtitle
    onClicked: tapped()

    background: Panel {
        color: tile.down ? Qt.lighter(LkColors.card, 1.25) : LkColors.card
    }
    contentItem: Item {
        RowLayout {
            id: row
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            anchors.leftMargin: 16
            anchors.rightMargin: 12
            spacing: 16
            LkIcon {
                name: tile.iconName
                color: LkTheme.accent
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                LkText {
                    Layout.fillWidth: true
                    text: tile.title
                    font.pixelSize: 15
                    elide: Text.ElideRight
                }
                LkText {
                    Layout.fillWidth: true
                    text: tile.subtitle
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
    }
    FocusRing {
        radius: 14 + outset
    }
}
