import QtQuick
import QtQuick.Layouts
import Larkspire

// The smart choice ("Velomax"): filled in the accent colour while it is on.
Rectangle {
    id: card
    property bool active: false
    signal chosen()

    implicitHeight: 76
    radius: LkTheme.cardRadius
    color: active ? LkTheme.accent : LkColors.card
    border.width: active ? 2 : 1
    border.color: active ? Qt.lighter(LkTheme.accent, 1.25) : LkColors.border
    Accessible.role: Accessible.Button
    Accessible.name: "Velomax"

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: 14

        Rectangle {
            Layout.preferredWidth: 42
            Layout.preferredHeight: 42
            radius: 21
            color: card.active ? Qt.rgba(1, 1, 1, 0.18) : LkPalette.surfaceContainer
            LkIcon {
                anchors.centerIn: parent
                name: Icons.bolt
                size: 24
                color: card.active ? "white" : LkTheme.accent
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            LkText {
                objectName: "velomaxTitle"
                Layout.fillWidth: true
                text: "Velomax"
                font.pixelSize: 16
                font.bold: true
                color: card.active ? "white" : LkTheme.text
            }
            LkText {
                Layout.fillWidth: true
                text: "Fastest optimal server selected on connect"
                font.pixelSize: 12
                color: card.active ? "white" : LkColors.muted
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: card.chosen()
    }
}
