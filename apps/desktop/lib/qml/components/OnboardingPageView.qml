import QtQuick
import QtQuick.Layouts
import Larkspire

// One introduction page: its picture in a square panel, then label, title and text.
Item {
    id: view
    property var page
    // False while the page lies outside the view: it is then left out of the window, so that a
    // screen reader reads the page shown and not its neighbours.
    property bool onScreen: true

    ColumnLayout {
        visible: view.onScreen
        anchors.fill: parent
        anchors.leftMargin: 2
        anchors.rightMargin: 2
        spacing: 0

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 120
            Rectangle {
                readonly property real side: Math.min(280, parent.width, parent.height)
                width: side
                height: side
                anchors.centerIn: parent
                radius: 24
                color: LkColors.card
                border.width: 1
                border.color: LkColors.border
                clip: true
                // Decoded at the panel's largest size on this screen, not the file's: a picture held at
                // twice the pixels it shows costs four times the memory.
                Image {
                    readonly property real pixels: 280 * Screen.devicePixelRatio
                    anchors.fill: parent
                    anchors.margins: 1
                    source: view.page ? view.page.image : ""
                    fillMode: Image.PreserveAspectFit
                    sourceSize: Qt.size(pixels, pixels)
                    smooth: true
                }
            }
        }
        LkText {
            Layout.topMargin: 24
            Layout.fillWidth: true
            text: view.page ? view.page.label : ""
            color: view.page ? view.page.accent : LkTheme.accent
            font.pixelSize: 12
            font.bold: true
            font.letterSpacing: 1.6
        }
        LkText {
            objectName: "pageTitle"
            Layout.topMargin: 8
            Layout.fillWidth: true
            text: view.page ? view.page.title : ""
            font.pixelSize: 26
            font.bold: true
            wrapMode: Text.WordWrap
        }
        LkText {
            Layout.topMargin: 12
            Layout.fillWidth: true
            text: view.page ? view.page.body : ""
            color: LkColors.muted
            font.pixelSize: 14
            lineHeight: 1.45
            wrapMode: Text.WordWrap
        }
    }
}
