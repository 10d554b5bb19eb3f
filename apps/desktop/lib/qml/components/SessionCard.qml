import QtQuick
import QtQuick.Layouts
import Larkspire

// One recorded session: server and status, start and duration, bytes in and out, and the
// disconnect reason of a failed session.
Panel {
    id: card
    property var session: ({})

    implicitHeight: column.implicitHeight + 28
    Accessible.role: Accessible.ListItem
    Accessible.name: [session.serverName, session.statusLabel, session.dateText, session.durationText,
                      session.inText, session.outText].join(", ")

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
            LkText {
                Layout.fillWidth: true
                text: card.session.serverName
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
                LkText {
                    id: badgeLabel
                    anchors.centerIn: parent
                    text: card.session.statusLabel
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
            LkText {
                text: card.session.dateText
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
            LkText {
                text: card.session.durationText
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
            LkText {
                text: card.session.inText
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
            LkText {
                text: card.session.outText
                color: LkTheme.accent
                font.pixelSize: 13
            }
        }
        LkText {
            Layout.fillWidth: true
            Layout.topMargin: 2
            visible: card.session.reason !== ""
            text: card.session.reason
            color: LkTheme.accent
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }
    }
}
