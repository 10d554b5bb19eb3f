import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Larkspire

// The device page's question dialog: a title, its content and the actions at the bottom right.
// Closing it by an outside tap or Escape answers nothing, as "Batal" does.
Popup {
    id: dialog
    property string title
    default property alias content: body.data
    property alias actions: actionRow.data

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 352, 400)
    modal: true
    focus: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    padding: 22

    T.Overlay.modal: Rectangle {
        color: "#99000000"
    }
    background: Rectangle {
        radius: LkTheme.cardRadius
        color: LkPalette.surfaceContainer
        border.width: 1
        border.color: LkColors.border
    }

    contentItem: ColumnLayout {
        // Tests find the open dialog by its name among the window's items.
        objectName: dialog.objectName
        implicitWidth: dialog.availableWidth
        spacing: 16
        LkText {
            Layout.fillWidth: true
            text: dialog.title
            font.pixelSize: 20
            font.bold: true
            wrapMode: Text.Wrap
        }
        ColumnLayout {
            id: body
            Layout.fillWidth: true
        }
        Row {
            id: actionRow
            Layout.alignment: Qt.AlignRight
            spacing: 4
        }
    }
}
