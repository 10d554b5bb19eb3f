import QtQuick
import Larkspire

// A short message at the bottom of the page, gone after `duration` milliseconds.
Rectangle {
    id: snack
    property alias text: label.text
    property int duration: 4000
    // A failure: read out as an alert.
    property bool alert: false
    function show(message) {
        label.text = message
        visible = true
        hideTimer.restart()
    }
    visible: false
    z: 100
    anchors.left: parent.left
    anchors.right: parent.right
    anchors.bottom: parent.bottom
    anchors.margins: 12
    height: label.implicitHeight + 28
    radius: 8
    color: "#2E2E31"
    border.width: 1
    border.color: LkColors.border

    LkText {
        id: label
        objectName: "snackText"
        Accessible.role: snack.alert ? Accessible.AlertMessage : Accessible.StaticText
        anchors.fill: parent
        anchors.margins: 14
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.WordWrap
    }
    Timer {
        id: hideTimer
        interval: snack.duration
        onTriggered: snack.visible = false
    }
}
