import QtQuick
import QtQuick.Controls.Basic
import Larkspire

// The search field of the server list: a search icon, the text and its hint.
Rectangle {
    id: box
    property alias text: input.text

    implicitHeight: 48
    radius: LkTheme.inputRadius
    color: LkColors.card
    border.width: input.activeFocus ? 2 : 1
    border.color: input.activeFocus ? LkTheme.accent : LkColors.border

    LkIcon {
        id: lead
        name: Icons.search
        size: 20
        color: LkColors.muted
        anchors.left: parent.left
        anchors.leftMargin: 14
        anchors.verticalCenter: parent.verticalCenter
    }
    TextField {
        id: input
        objectName: "searchInput"
        anchors.left: lead.right
        anchors.leftMargin: 10
        anchors.right: parent.right
        anchors.rightMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        leftPadding: 0
        rightPadding: 0
        color: LkTheme.text
        selectionColor: LkTheme.accent
        selectedTextColor: "white"
        font.pixelSize: 15
        background: Item {}
        Accessible.name: "Search servers"

        LkText {
            anchors.fill: parent
            visible: input.text.length === 0 && input.preeditText.length === 0
            text: "Search servers..."
            color: "#66666A"
            font: input.font
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
    }
}
