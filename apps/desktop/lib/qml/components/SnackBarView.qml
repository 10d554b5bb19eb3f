import QtQuick
import Larkspire

// The window's snack bar (SnackBarHost): over every page, at the bottom.
Rectangle {
    id: snack
    objectName: "snackBar"
    property alias text: label.text

    anchors.left: parent.left
    anchors.right: parent.right
    anchors.bottom: parent.bottom
    anchors.margins: 12
    height: label.implicitHeight + 28
    radius: 6
    z: 1000
    visible: SnackBarHost.shown
    color: SnackBarHost.red ? LkTheme.accent : "#323236"

    Text {
        id: label
        anchors.fill: parent
        anchors.margins: 14
        text: SnackBarHost.text
        textFormat: Text.PlainText
        color: "white"
        font.pixelSize: 14
        wrapMode: Text.Wrap
        verticalAlignment: Text.AlignVCenter
    }
    MouseArea {
        anchors.fill: parent
        onClicked: SnackBarHost.hide()
    }
}
