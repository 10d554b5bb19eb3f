import QtQuick
import Larkspire

// A centred circular progress indicator over the whole area.
Item {
    objectName: "loadingView"
    Spinner {
        anchors.centerIn: parent
        width: 36
        height: 36
        stroke: 3.5
    }
}
