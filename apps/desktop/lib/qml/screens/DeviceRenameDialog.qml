import QtQuick
import QtQuick.Layouts
import Larkspire

// "Ganti nama perangkat": the name field (at most 80 characters) holding the current name.
DeviceDialog {
    id: dialog
    objectName: "renameDialog"
    property string deviceId
    signal saved(string deviceId, string name)

    function ask(id, name) {
        deviceId = id
        field.text = name
        open()
    }

    title: "Ganti nama perangkat"
    onOpened: {
        field.input.forceActiveFocus()
        field.input.selectAll()
    }

    LkTextField {
        id: field
        objectName: "renameField"
        Layout.fillWidth: true
        label: "Nama"
        maximumLength: 80
    }

    actions: [
        LkButton {
            objectName: "renameCancel"
            kind: "text"
            text: "Batal"
            onClicked: dialog.close()
        },
        LkButton {
            objectName: "renameSave"
            kind: "text"
            text: "Simpan"
            onClicked: {
                const name = field.text.trim()
                dialog.close()
                dialog.saved(dialog.deviceId, name)
            }
        }
    ]
}
