import QtQuick
import Larkspire

// Stands in for a screen whose page is not built yet; names it so the route is visible.
Rectangle {
    property string screenName
    color: LkColors.background

    LkText {
        anchors.centerIn: parent
        text: "Larkspire"
        color: LkTheme.text
        font.pixelSize: 28
        font.bold: true
    }
    LkText {
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 40
        text: parent.screenName
        color: LkColors.muted
        font.pixelSize: 13
    }
}
