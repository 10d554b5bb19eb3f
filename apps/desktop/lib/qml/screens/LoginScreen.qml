import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Larkspire

// Sign-in (and sign-up) with a one-time code sent by e-mail.
Rectangle {
    id: screen
    color: LkColors.background

    LoginModel {
        id: vm
        email: emailField.text
        code: codeField.text
        onCodeChanged: if (codeField.text !== code) codeField.text = code
        onStepChanged: (codeSent ? codeField : emailField).input.forceActiveFocus()
    }

    Flickable {
        anchors.fill: parent
        contentHeight: Math.max(column.implicitHeight + 48, height)
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        ColumnLayout {
            id: column
            width: Math.min(360, parent.width - 40)
            x: (parent.width - width) / 2
            y: Math.max(24, (parent.height - implicitHeight) / 2)
            spacing: 0

            RowLayout {
                spacing: 14
                Image {
                    source: "qrc:/assets/images/larkspire_logo.png"
                    Layout.preferredWidth: 52
                    Layout.preferredHeight: 52
                    sourceSize: Qt.size(104, 104)
                    smooth: true
                }
                ColumnLayout {
                    spacing: 2
                    LkText { text: "Larkspire"; font.pixelSize: 20; font.bold: true }
                    LkText { text: "Private. Fast. Simple."; color: LkColors.muted; font.pixelSize: 13 }
                }
            }

            Rectangle {
                Layout.topMargin: 24
                Layout.fillWidth: true
                implicitHeight: card.implicitHeight + 40
                radius: LkTheme.cardRadius
                color: LkColors.card
                border.width: 1
                border.color: LkColors.border

                ColumnLayout {
                    id: card
                    x: 20
                    y: 20
                    width: parent.width - 40
                    spacing: 0

                    LkText {
                        objectName: "cardTitle"
                        text: vm.title
                        font.pixelSize: 22
                        font.bold: true
                        Layout.fillWidth: true
                        wrapMode: Text.WordWrap
                    }
                    LkText {
                        objectName: "cardSubtitle"
                        Layout.topMargin: 6
                        Layout.fillWidth: true
                        text: vm.subtitle
                        color: LkColors.muted
                        wrapMode: Text.Wrap
                        lineHeight: 1.3
                    }

                    LkTextField {
                        id: emailField
                        objectName: "emailField"
                        visible: !vm.codeSent
                        Layout.topMargin: 20
                        Layout.fillWidth: true
                        label: "Email address"
                        hint: "you@example.com"
                        iconName: Icons.mail
                        inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                        errorText: vm.errorText
                        Component.onCompleted: input.forceActiveFocus()
                        onAccepted: vm.submit()
                    }

                    LkTextField {
                        id: codeField
                        objectName: "codeField"
                        visible: vm.codeSent
                        Layout.topMargin: 20
                        Layout.fillWidth: true
                        implicitHeight: 70
                        label: "Verification code"
                        hint: "000000"
                        errorText: vm.errorText
                        validator: RegularExpressionValidator { regularExpression: /[0-9]{0,6}/ }
                        maximumLength: 6
                        inputMethodHints: Qt.ImhDigitsOnly
                        textSize: 24
                        bold: true
                        letterSpacing: 8
                        centered: true
                        onAccepted: vm.submit()
                    }
                    LkButton {
                        objectName: "changeEmailButton"
                        visible: vm.codeSent
                        kind: "text"
                        text: "Change email"
                        enabled: !vm.busy
                        Layout.topMargin: 4
                        Layout.alignment: Qt.AlignLeft
                        onClicked: vm.changeEmail()
                    }

                    Rectangle {
                        objectName: "errorBox"
                        visible: vm.errorText.length > 0
                        Layout.topMargin: 14
                        Layout.fillWidth: true
                        implicitHeight: errorRow.implicitHeight + 20
                        radius: 10
                        color: LkTheme.accent
                        RowLayout {
                            id: errorRow
                            x: 12
                            y: 10
                            width: parent.width - 24
                            spacing: 10
                            LkIcon {
                                name: Icons.error
                                size: 20
                                color: "white"
                                Layout.alignment: Qt.AlignTop
                            }
                            LkText {
                                objectName: "errorText"
                                Accessible.role: Accessible.AlertMessage
                                text: vm.errorText
                                color: "white"
                                wrapMode: Text.Wrap
                                Layout.fillWidth: true
                            }
                        }
                    }

                    LkButton {
                        objectName: "submitButton"
                        Layout.topMargin: 18
                        Layout.fillWidth: true
                        text: vm.buttonText
                        busy: vm.busy
                        enabled: !vm.busy
                        onClicked: vm.submit()
                    }
                }
            }

            RowLayout {
                Layout.topMargin: 18
                Layout.alignment: Qt.AlignHCenter
                spacing: 8
                LkIcon { name: Icons.shield; size: 16; color: LkColors.muted }
                LkText { text: "No browsing history is stored."; color: LkColors.muted; font.pixelSize: 12 }
            }
        }
    }
}
