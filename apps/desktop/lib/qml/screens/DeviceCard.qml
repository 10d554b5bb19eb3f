import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Larkspire

// One device: its icon, name, the "Perangkat ini" pill for this computer, the subtitle, and a
// menu with "Ganti nama" and, for another active device, "Cabut".
Rectangle {
    id: card
    property var device: ({})
    signal renameChosen()
    signal revokeChosen()

    readonly property color faint: Qt.rgba(1, 1, 1, 0.38)

    implicitHeight: row.implicitHeight + 28
    radius: 14
    color: LkColors.card
    border.width: 1
    border.color: device.isCurrent ? LkTheme.accent : Qt.rgba(1, 1, 1, 0.12)

    RowLayout {
        id: row
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 16
        anchors.rightMargin: 4
        spacing: 14

        LkIcon {
            name: Icons.devices
            color: card.device.isActive ? LkTheme.accent : card.faint
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                // Takes its own width when there is room and gives way (elided) when not.
                LkText {
                    objectName: "deviceName"
                    Layout.fillWidth: true
                    Layout.maximumWidth: implicitWidth
                    text: card.device.name
                    font.pixelSize: 15
                    font.bold: true
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                // _StatusPill
                Rectangle {
                    objectName: "thisDevicePill"
                    visible: card.device.isCurrent === true
                    implicitWidth: pillLabel.implicitWidth + 16
                    implicitHeight: pillLabel.implicitHeight + 6
                    radius: height / 2
                    color: "#151515"
                    border.width: 1
                    border.color: LkTheme.accent
                    LkText {
                        id: pillLabel
                        anchors.centerIn: parent
                        text: "Perangkat ini"
                        color: LkTheme.accent
                        font.pixelSize: 11
                        font.bold: true
                    }
                }
                Item {
                    Layout.fillWidth: true
                }
            }
            LkText {
                objectName: "deviceSubtitle"
                Layout.fillWidth: true
                text: card.device.subtitle
                color: LkColors.muted
                font.pixelSize: 12
                elide: Text.ElideRight
            }
        }
        IconButton {
            id: menuButton
            objectName: "deviceMenuButton"
            iconName: "more_vert"
            Accessible.role: Accessible.ButtonMenu
            // Every card has one: its name says which device it acts on.
            Accessible.name: card.device.name ? "Menu for " + card.device.name : "Menu"
            Accessible.description: card.device.name || ""
            // Opens under the button, right edges aligned.
            onClicked: menu.popup(menuButton, menuButton.width - menu.width, menuButton.height)
        }
    }

    Menu {
        id: menu
        objectName: "deviceMenu"
        padding: 6
        background: Rectangle {
            implicitWidth: 168
            radius: 10
            color: LkPalette.surfaceContainer
            border.width: 1
            border.color: LkColors.border
        }
        DeviceMenuItem {
            objectName: "renameItem"
            text: "Ganti nama"
            onTriggered: card.renameChosen()
        }
        DeviceMenuItem {
            objectName: "revokeItem"
            text: "Cabut"
            shown: card.device.canRevoke === true
            onTriggered: card.revokeChosen()
        }
    }
}
