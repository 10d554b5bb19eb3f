import QtQuick
import QtQuick.Layouts
import Larkspire

// Deletes the account after the user typed the confirmation word, then signs out.
Rectangle {
    id: page
    property string screenName
    color: LkColors.background

    DeleteAccountModel {
        id: account
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        // While deleting, the whole page ignores input.
        enabled: !account.deleting

        SecondaryAppBar {
            Layout.fillWidth: true
            title: "Delete Account"
        }

        Flickable {
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentHeight: content.implicitHeight + 32
            boundsBehavior: Flickable.StopAtBounds

            ColumnLayout {
                id: content
                x: 16
                y: 8
                width: parent.width - 32
                spacing: 14

                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: banner.implicitHeight + 32
                    radius: 14
                    color: LkTheme.accent
                    RowLayout {
                        id: banner
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        anchors.margins: 16
                        spacing: 12
                        LkIcon {
                            name: "warning"
                            color: "white"
                        }
                        LkText {
                            Layout.fillWidth: true
                            text: "This action cannot be undone."
                            color: "white"
                            font.pixelSize: 15
                            font.bold: true
                            wrapMode: Text.Wrap
                        }
                    }
                }

                LkText {
                    Layout.topMargin: 4
                    text: "What will be deleted"
                    color: LkTheme.text
                    font.pixelSize: 17
                    font.bold: true
                }
                Repeater {
                    model: ["Your account and email", "All registered devices",
                        "WireGuard peers and tunnel allocations", "Session history and daily usage records"]
                    LkText {
                        required property string modelData
                        Layout.fillWidth: true
                        text: "• " + modelData
                        color: LkTheme.text
                        font.pixelSize: 14
                        wrapMode: Text.Wrap
                    }
                }

                LkTextField {
                    id: confirm
                    objectName: "confirmField"
                    Layout.topMargin: 6
                    Layout.fillWidth: true
                    label: "Type DELETE to confirm"
                    inputMethodHints: Qt.ImhPreferUppercase | Qt.ImhNoPredictiveText
                }

                LkButton {
                    objectName: "deleteButton"
                    Layout.fillWidth: true
                    text: "Permanently delete my account"
                    busy: account.deleting
                    enabled: !account.deleting
                    onClicked: account.deleteAccount(confirm.text)
                }
            }
        }
    }
}
