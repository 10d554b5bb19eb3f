import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Larkspire

// The connection switches, the support and legal pages, account deletion and the version.
Rectangle {
    id: screen
    color: LkColors.background

    SettingsModel { id: vm }

    Connections {
        target: LegalPages
        function onFailed(text) { snack.show(text) }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        AppBar {
            title: "Settings"
            showBack: true
            onBack: vm.back()
        }

        Flickable {
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: column.implicitHeight + 32
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            ScrollBar.vertical: ScrollBar {}

            ColumnLayout {
                id: column
                x: 16
                y: 4
                width: parent.width - 32
                spacing: 20

                SettingsSection {
                    title: "Connection"
                    SwitchRow {
                        objectName: "autoConnectRow"
                        title: "Auto-connect on startup"
                        subtitle: "Connect automatically when the device is ready."
                        on: vm.autoConnectOnLaunch
                        onSwitched: value => vm.autoConnectOnLaunch = value
                    }
                    RowDivider {}
                    SwitchRow {
                        objectName: "killSwitchRow"
                        title: "Kill Switch"
                        subtitle: vm.killSwitchSubtitle
                        on: vm.killSwitchEnabled
                        onSwitched: value => vm.killSwitchEnabled = value
                    }
                    RowDivider {}
                    SwitchRow {
                        objectName: "allowLanRow"
                        title: "Allow LAN"
                        subtitle: vm.allowLanSubtitle
                        on: vm.allowLan
                        onSwitched: value => vm.allowLan = value
                    }
                    RowDivider {}
                    SwitchRow {
                        objectName: "gamingRow"
                        title: "Gaming Mode"
                        subtitle: "Prioritise servers optimised for gaming and streaming."
                        on: vm.gamingMode
                        onSwitched: value => vm.gamingMode = value
                    }
                }

                SettingsSection {
                    title: "Support"
                    Repeater {
                        model: [
                            { icon: Icons.help, title: "Help & FAQ", path: "/help" },
                            { icon: Icons.feedback, title: "Send feedback", path: "/help/feedback" },
                            { icon: Icons.verifiedUser, title: "Trust Center", path: "/trust" },
                            { icon: Icons.history, title: "Session History", path: "/history" },
                            { icon: Icons.notifications, title: "Notifications", path: "/notifications" }
                        ]
                        ColumnLayout {
                            required property var modelData
                            required property int index
                            spacing: 0
                            Layout.fillWidth: true
                            RowDivider { visible: index > 0 }
                            NavRow {
                                objectName: "row:" + modelData.path
                                iconName: modelData.icon
                                title: modelData.title
                                onClicked: vm.open(modelData.path)
                            }
                        }
                    }
                }

                SettingsSection {
                    title: "Legal"
                    NavRow {
                        objectName: "privacyRow"
                        iconName: Icons.privacyTip
                        title: "Privacy Policy"
                        external: true
                        onClicked: LegalPages.openPrivacyPolicy()
                    }
                    RowDivider {}
                    NavRow {
                        objectName: "termsRow"
                        iconName: Icons.description
                        title: "Terms of Service"
                        external: true
                        onClicked: LegalPages.openTermsOfService()
                    }
                }

                SettingsSection {
                    title: "Account"
                    NavRow {
                        objectName: "row:/settings/delete-account"
                        iconName: Icons.deleteIcon
                        title: "Delete account"
                        tint: LkTheme.accent
                        onClicked: vm.open("/settings/delete-account")
                    }
                }

                LkText {
                    objectName: "versionLine"
                    Layout.fillWidth: true
                    text: vm.versionLine
                    color: LkColors.muted
                    font.pixelSize: 12
                    horizontalAlignment: Text.AlignHCenter
                }
            }
        }
    }

    SnackBar { id: snack }
}
