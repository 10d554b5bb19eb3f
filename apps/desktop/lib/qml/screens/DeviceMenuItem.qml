import QtQuick
import QtQuick.Controls.Basic
import Larkspire

// A row of the device card's menu; a row that is not `shown` takes no room.
MenuItem {
    id: item
    property bool shown: true
    visible: shown
    height: shown ? implicitHeight : 0
    implicitHeight: 40
    leftPadding: 14
    rightPadding: 14
    contentItem: LkText {
        text: item.text
        font.pixelSize: 14
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        radius: 6
        color: item.highlighted ? Qt.rgba(1, 1, 1, 0.08) : "transparent"
    }
}
