import QtQuick
import QtQuick.Controls.Basic
import Larkspire

// A list that is always scrollable; pulling it down past the threshold and letting go asks for a
// refresh, and a spinner shows at the top while `refreshing`.
ListView {
    id: list
    property bool refreshing: false
    property int threshold: 64
    signal refreshRequested()

    clip: true
    boundsBehavior: Flickable.DragOverBounds
    // Always scrollable, also when the content is shorter than the view.
    flickableDirection: Flickable.VerticalFlick
    property bool armed: false
    onContentYChanged: if (dragging && contentY - originY < -threshold) armed = true
    onDraggingChanged: {
        if (!dragging && armed) {
            armed = false
            refreshRequested()
        }
    }

    BusyIndicator {
        anchors.horizontalCenter: parent.horizontalCenter
        y: 8
        z: 2
        width: 32
        height: 32
        visible: list.refreshing || list.armed
        running: visible
        palette.dark: LkTheme.accent
    }
}
