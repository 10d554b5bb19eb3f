import QtQuick
import QtQuick.Layouts
import Larkspire

// "Cabut perangkat": asks before the device loses its access.
DeviceDialog {
    id: dialog
    objectName: "revokeDialog"
    property string deviceId
    property string deviceName
    signal confirmed(string deviceId)

    function ask(id, name) {
        deviceId = id
        deviceName = name
        open()
    }

    title: "Cabut perangkat"

    LkText {
        objectName: "revokeQuestion"
        Layout.fillWidth: true
        text: "Revoke access to \"" + dialog.deviceName
              + "\"? Perangkat tersebut akan diputus dan tidak bisa connect lagi."
        color: LkPalette.onSurfaceVariant
        font.pixelSize: 15
        wrapMode: Text.Wrap
    }

    actions: [
        LkButton {
            objectName: "revokeCancel"
            kind: "text"
            text: "Batal"
            onClicked: dialog.close()
        },
        LkButton {
            objectName: "revokeConfirm"
            kind: "text"
            text: "Cabut"
            onClicked: {
                dialog.close()
                dialog.confirmed(dialog.deviceId)
            }
        }
    ]
}
