import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Larkspire

// The fourth tab: who is signed in, the secondary pages, the privacy promises and "Sign Out".
Rectangle {
    id: screen
    color: LkColors.background

    ProfileModel { id: vm }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        AppBar { title: "Profile" }

        Flickable {
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: column.implicitHeight + 32
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            ScrollBar.vertical: ScrollBar {}

            ColumnLayout {
                id: column
                width: Math.min(560, parent.width - 32)
                x: (parent.width - width) / 2
                y: 8
                spacing: 0

                Rectangle {
                    Layout.alignment: Qt.AlignHCenter
                    width: 72
                    height: 72
                    radius: 36
                    color: LkTheme.accent
                    LkText {
                        objectName: "avatarLetter"
                        anchors.centerIn: parent
                        text: vm.avatarLetter
                        font.pixelSize: 30
                        font.bold: true
                        color: "white"
                    }
                }
                LkText {
                    objectName: "userEmail"
                    Layout.topMargin: 12
                    Layout.fillWidth: true
                    text: vm.email
                    font.pixelSize: 16
                    font.bold: true
                    horizontalAlignment: Text.AlignHCenter
                    elide: Text.ElideMiddle
                }

                Panel {
                    Layout.topMargin: 20
                    Layout.fillWidth: true
                    implicitHeight: items.implicitHeight
                    clip: true
                    ColumnLayout {
                        id: items
                        width: parent.width
                        spacing: 0
                        Repeater {
                            model: [
                                { icon: Icons.devices, title: "Devices", path: "/devices" },
                                { icon: Icons.history, title: "Session History", path: "/history" },
                                { icon: Icons.notifications, title: "Notifications", path: "/notifications" },
                                { icon: Icons.verifiedUser, title: "Trust Center", path: "/trust" },
                                { icon: Icons.help, title: "Help & Feedback", path: "/help" },
                                { icon: Icons.settings, title: "Settings", path: "/settings" }
                            ]
                            NavRow {
                                required property var modelData
                                objectName: "item:" + modelData.path
                                iconName: modelData.icon
                                title: modelData.title
                                onClicked: vm.open(modelData.path)
                            }
                        }
                    }
                }

                Rectangle {
                    Layout.topMargin: 20
                    Layout.fillWidth: true
                    implicitHeight: privacy.implicitHeight + 32
                    radius: 14
                    color: LkColors.card
                    border.width: 1
                    border.color: LkColors.border
                    ColumnLayout {
                        id: privacy
                        x: 16
                        y: 16
                        width: parent.width - 32
                        spacing: 8
                        RowLayout {
                            spacing: 8
                            LkIcon { name: Icons.lock; size: 20; color: LkTheme.accent }
                            LkText { text: "Privasi"; font.bold: true; font.pixelSize: 15 }
                        }
                        Repeater {
                            model: [
                                "• Browsing history and DNS queries are not stored.",
                                "• VPN traffic or its contents are never sent as diagnostics.",
                                "• Minimum account data is only used to run the service."
                            ]
                            LkText {
                                required property string modelData
                                text: modelData
                                color: LkColors.muted
                                font.pixelSize: 13
                                wrapMode: Text.WordWrap
                                Layout.fillWidth: true
                            }
                        }
                    }
                }

                LkButton {
                    objectName: "signOutButton"
                    Layout.topMargin: 20
                    Layout.fillWidth: true
                    kind: "outlined"
                    iconName: Icons.logout
                    text: "Sign Out"
                    onClicked: vm.signOut()
                }
                LkText {
                    objectName: "versionLine"
                    Layout.topMargin: 16
                    Layout.fillWidth: true
                    text: vm.versionLine
                    color: LkColors.muted
                    font.pixelSize: 12
                    horizontalAlignment: Text.AlignHCenter
                }
            }
        }
    }
}
