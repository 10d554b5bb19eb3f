import QtQuick
import QtQuick.Layouts
import Larkspire

// Over the screens shown while signed out: the tunnel this user left up, and how to end it.
Rectangle {
    id: notice
    objectName: "heldTunnelNotice"
    HeldTunnel { id: vm }
    readonly property bool needed: vm.shown
    visible: needed
    implicitHeight: column.implicitHeight + 28
    color: LkColors.card
    border.width: 1
    border.color: LkTheme.accent

    ColumnLayout {
        id: column
        x: 16
        y: 14
        width: parent.width - 32
        spacing: 6
        RowLayout {
            spacing: 10
            Layout.fillWidth: true
            LkIcon { name: Icons.vpnLock; size: 20; color: LkTheme.accent }
            LkText {
                objectName: "heldTunnelHeadline"
                Accessible.role: Accessible.AlertMessage
                Layout.fillWidth: true
                text: vm.headline
                font.bold: true
                wrapMode: Text.Wrap
            }
        }
        LkText {
            objectName: "heldTunnelDetail"
            Layout.fillWidth: true
            text: vm.detail
            color: LkColors.muted
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }
        LkText {
            objectName: "heldTunnelError"
            visible: vm.errorText.length > 0
            Layout.fillWidth: true
            text: vm.errorText
            color: LkPalette.error
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }
        LkButton {
            objectName: "heldTunnelDisconnectButton"
            Layout.fillWidth: true
            Layout.topMargin: 4
            iconName: Icons.stop
            text: vm.buttonText
            enabled: vm.buttonEnabled
            onClicked: vm.disconnect()
        }
    }
}
