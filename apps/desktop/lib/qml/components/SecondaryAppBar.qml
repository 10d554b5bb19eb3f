import QtQuick
import QtQuick.Layouts
import Larkspire

// The app bar of a secondary page: a back button and the title; actions go to the right (as
// children). The back button pops the page, or goes to the profile tab when there is nothing to
// pop (a page reached directly).
Rectangle {
    id: bar
    property string title
    property bool showBack: true
    default property alias actions: actionRow.data

    implicitHeight: 56
    color: LkColors.background

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: bar.showBack ? 4 : 16
        anchors.rightMargin: 4
        spacing: 4

        IconButton {
            objectName: "backButton"
            visible: bar.showBack
            icon: "arrow_back"
            onClicked: Router.canPop ? Router.pop() : Router.go("/profile")
        }
        Text {
            Layout.fillWidth: true
            text: bar.title
            textFormat: Text.PlainText
            color: LkTheme.text
            font.pixelSize: 20
            font.weight: Font.DemiBold
            elide: Text.ElideRight
        }
        RowLayout {
            id: actionRow
            spacing: 0
        }
    }
}
