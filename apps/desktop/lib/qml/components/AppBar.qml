import QtQuick
import QtQuick.Layouts
import Larkspire

// A page's title bar: an optional back button, an optional logo, the title, and actions at the right.
Item {
    id: bar
    property string title
    property bool showBack: false
    property url logo
    default property alias actions: actionRow.data
    signal back()

    implicitHeight: 56
    Layout.fillWidth: true

    // Escape and Alt+Left go back as the back button does (only the page on screen has one).
    Shortcut {
        sequences: ["Escape", "Alt+Left"]
        enabled: bar.showBack && bar.visible
        onActivated: bar.back()
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: bar.showBack ? 4 : 16
        anchors.rightMargin: 8
        spacing: 10

        IconButton {
            visible: bar.showBack
            objectName: "backButton"
            iconName: Icons.arrowBack
            tooltip: "Back"
            onClicked: bar.back()
        }
        Image {
            visible: bar.logo.toString().length > 0
            source: bar.logo
            Layout.preferredWidth: 26
            Layout.preferredHeight: 26
            sourceSize: Qt.size(52, 52)
            smooth: true
        }
        LkText {
            text: bar.title
            font.pixelSize: 20
            font.bold: true
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
        Row {
            id: actionRow
            spacing: 4
        }
    }
}
