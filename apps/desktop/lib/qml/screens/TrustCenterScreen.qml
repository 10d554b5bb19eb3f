import QtQuick
import QtQuick.Layouts
import Larkspire

// What the service never keeps, and why it needs the VPN permission.
Rectangle {
    id: page
    property string screenName
    color: LkColors.background

    Connections {
        target: LegalPages
        function onFailed(text) { SnackBarHost.show(text, false, 4000) }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        SecondaryAppBar {
            Layout.fillWidth: true
            title: "Trust Center"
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
                spacing: 12

                Panel {
                    Layout.fillWidth: true
                    implicitHeight: intro.implicitHeight + 40
                    ColumnLayout {
                        id: intro
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.top: parent.top
                        anchors.margins: 20
                        spacing: 10
                        LkIcon {
                            name: "verified_user"
                            size: 34
                            color: LkTheme.accent
                        }
                        LkText {
                            text: "No-log VPN"
                            color: LkTheme.text
                            font.pixelSize: 20
                            font.weight: Font.ExtraBold
                        }
                        LkText {
                            Layout.fillWidth: true
                            text: "Larkspire never tracks or stores your browsing activity."
                            color: LkTheme.text
                            font.pixelSize: 14
                            lineHeight: 1.45
                            wrapMode: Text.Wrap
                        }
                    }
                }

                LkText {
                    Layout.topMargin: 8
                    text: "What we never store"
                    color: LkTheme.text
                    font.pixelSize: 17
                    font.bold: true
                }
                Repeater {
                    model: HelpContent.neverStored
                    RowLayout {
                        required property string modelData
                        Layout.fillWidth: true
                        spacing: 12
                        LkIcon {
                            name: "close"
                            size: 20
                            color: LkTheme.accent
                        }
                        LkText {
                            Layout.fillWidth: true
                            text: modelData
                            color: LkTheme.text
                            font.pixelSize: 14
                            wrapMode: Text.Wrap
                        }
                    }
                }

                LkText {
                    Layout.topMargin: 8
                    text: "Why is VPN permission needed?"
                    color: LkTheme.text
                    font.pixelSize: 17
                    font.bold: true
                }
                LkText {
                    Layout.fillWidth: true
                    text: "Larkspire uses VPN permission only to route traffic through an encrypted tunnel, not to read or store your activity."
                    color: LkColors.muted
                    font.pixelSize: 14
                    lineHeight: 1.45
                    wrapMode: Text.Wrap
                }

                LkButton {
                    kind: "outlined"
                    objectName: "privacyButton"
                    Layout.topMargin: 8
                    Layout.fillWidth: true
                    iconName: Icons.openInNew
                    text: "Read full Privacy Policy"
                    onClicked: LegalPages.openPrivacyPolicy()
                }
            }
        }
    }
}
