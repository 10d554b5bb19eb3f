import QtQuick
import QtQuick.Window
import Larkspire

// The one window. Its size, position and close behaviour are set from C++ before it is shown.
Window {
    id: root
    objectName: "mainWindow"
    visible: false
    title: "Larkspire"
    color: LkColors.background

    RouteView {
        anchors.fill: parent
    }
    SnackBarView {
    }
}
