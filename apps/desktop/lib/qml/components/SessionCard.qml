import QtQuick
import QtQuick.Layouts
import Larkspire

// One recorded session: server and status, start and duration, bytes in and out, and the
// disconnect reason of a failed session.
Panel {
    id: card
    property var session: ({})

    implicitHeight: column.implicitHeight + 28

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 14
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            LkIcon {
                name: "vpn_lock"
                size: 20
                color: LkTheme.accent
            }
            Text {
                Layout.fillWidth: true
                text: card.session.serverName
                textFormat: Text.PlainText
                color: LkTheme.text
                font.pixelSize: 15
                font.bold: true
                elide: Text.ElideRight
            }
            // _StatusBadge
            Rectangle {
                implicitWidth: badgeLabel.implicitWidth + 16
                implicitHeight: badgeLabel.implicitHeight + 6
                radius: height / 2
                color: card.session.statusTone === "active" ? LkTheme.connected
                     : card.session.statusTone === "failed" ? LkTheme.accent : LkColors.muted
                Text {
                    id: badgeLabel
                    anchors.centerIn: parent
                    text: card.session.statusLabel
                    textFormat: Text.PlainText
                    color: "white"
                    font.pixelSize: 10
                    font.weight: Font.DemiBold
                }
            }
        }
        RowLayout {
            spacing: 4
            LkIcon {
                name: "schedule"
                size: 14
                color: LkColors.muted
            }
            Text {
                text: card.session.dateText
                textFormat: Text.PlainText
                color: LkColors.muted
                font.pixelSize: 12
            }
            Item {
                implicitWidth: 10
            }
            LkIcon {
                name: "timer"
                size: 14
                color: LkColors.muted
            }
            Text {
                text: card.session.durationText
                textFormat: Text.PlainText
                color: LkColors.muted
                font.pixelSize: 12
            }
        }
        RowLayout {
            spacing: 4
            LkIcon {
                name: "arrow_downward"
                size: 16
                color: LkTheme.connected
            }
            Text {
                text: card.session.inText
                textFormat: Text.PlainText
                color: LkTheme.connected
                font.pixelSize: 13
            }
            Item {
                implicitWidth: 12
            }
            LkIcon {
                name: "arrow_upward"
                size: 16
                color: LkTheme.accent
            }
            Text {
                text: card.session.outText
                textFormat: Text.PlainText
                color: LkTheme.accent
                font.pixelSize: 13
            }
        }
        Text {
            Layout.fillWidth: true
            Layout.topMargin: 2
            visible: card.session.reason !== ""
            text: card.session.reason
            textFormat: Text.PlainText
            color: LkTheme.accent
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }
    }
}
