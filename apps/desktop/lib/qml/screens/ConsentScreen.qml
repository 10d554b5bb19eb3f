import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Larkspire

// The terms the user agrees to after the first sign-in; there is no way back from here.
Rectangle {
    id: screen
    color: LkColors.background

    ConsentModel { id: vm }

    Connections {
        target: LegalPages
        function onFailed(text) { snack.show(text) }
    }

    Flickable {
        anchors.fill: parent
        contentHeight: Math.max(column.implicitHeight + 48, height)
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        ColumnLayout {
            id: column
            width: parent.width - 48
            x: 24
            y: Math.max(24, (parent.height - implicitHeight) / 2)
            spacing: 0

            LkIcon {
                name: Icons.gavel
                size: 46
                color: LkTheme.accent
                Layout.alignment: Qt.AlignHCenter
            }
            LkText {
                Layout.topMargin: 16
                Layout.fillWidth: true
                text: "Terms & Privacy"
                font.pixelSize: 26
                font.bold: true
                horizontalAlignment: Text.AlignHCenter
            }
            LkText {
                Layout.topMargin: 12
                Layout.fillWidth: true
                text: "Before continuing, understand the minimum data dibutuhkan Larkspire untuk menyediakan layanan."
                color: LkColors.muted
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
                lineHeight: 1.3
            }
            Panel {
                Layout.topMargin: 24
                Layout.fillWidth: true
                implicitHeight: points.implicitHeight + 32
                ColumnLayout {
                    id: points
                    x: 16
                    y: 16
                    width: parent.width - 32
                    spacing: 14
                    ConsentPoint {
                        number: "1."
                        point: "Device information is used to mengamankan dan mengelola tunnel VPN."
                    }
                    ConsentPoint {
                        number: "2."
                        point: "Usage is aggregated; situs, kueri DNS, dan isi trafik tidak dicatat."
                    }
                }
            }
            Flow {
                Layout.topMargin: 18
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignHCenter
                Layout.maximumWidth: implicitWidth
                spacing: 0
                LkText { text: "Baca "; color: LkColors.muted; height: 36; verticalAlignment: Text.AlignVCenter }
                LkButton {
                    objectName: "privacyButton"
                    kind: "text"
                    text: "Privacy Policy"
                    implicitHeight: 36
                    leftPadding: 0
                    rightPadding: 0
                    implicitWidth: contentItem.implicitWidth
                    onClicked: LegalPages.openPrivacyPolicy()
                }
                LkText { text: " dan "; color: LkColors.muted; height: 36; verticalAlignment: Text.AlignVCenter }
                LkButton {
                    objectName: "termsButton"
                    kind: "text"
                    text: "Terms of Service"
                    implicitHeight: 36
                    leftPadding: 0
                    rightPadding: 0
                    implicitWidth: contentItem.implicitWidth
                    onClicked: LegalPages.openTermsOfService()
                }
                LkText { text: "."; color: LkColors.muted; height: 36; verticalAlignment: Text.AlignVCenter }
            }
            LkButton {
                objectName: "agreeButton"
                Layout.topMargin: 24
                Layout.fillWidth: true
                text: "Agree & Continue"
                onClicked: vm.agree()
            }
        }
    }

    SnackBar { id: snack }
}
