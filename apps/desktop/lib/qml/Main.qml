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

    // The pages are laid out for 400 × 680; where the screen leaves the window less room, the
    // whole page is drawn smaller rather than cut.
    Item {
        id: page
        objectName: "designArea"
        readonly property real fit: Math.min(1, root.width / 400, root.height / 680)
        width: root.width / fit
        height: root.height / fit
        scale: fit
        transformOrigin: Item.TopLeft

        RouteView {
            anchors.fill: parent
        }
        SnackBarView {
        }
    }
}
