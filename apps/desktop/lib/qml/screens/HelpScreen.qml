import QtQuick
import QtQuick.Layouts
import Larkspire

// Help & FAQ: feedback and the legal pages, then the frequently asked questions.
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
            title: "Help & FAQ"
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
                spacing: 10

                ActionTile {
                    objectName: "feedbackTile"
                    Layout.fillWidth: true
                    iconName: Icons.feedback
                    title: "Send feedback"
                    subtitle: "Report a bug, suggest a feature, or ask a question"
                    onTapped: Router.push("/help/feedback")
                }
                ActionTile {
                    objectName: "privacyTile"
                    Layout.fillWidth: true
                    iconName: Icons.privacyTip
                    title: "Privacy Policy"
                    subtitle: "How we handle your data"
                    onTapped: LegalPages.openPrivacyPolicy()
                }
                ActionTile {
                    objectName: "termsTile"
                    Layout.fillWidth: true
                    iconName: Icons.description
                    title: "Terms of Service"
                    subtitle: "Larkspire usage rules"
                    onTapped: LegalPages.openTermsOfService()
                }

                LkText {
                    Layout.topMargin: 14
                    text: "Frequently Asked Questions"
                    color: LkTheme.text
                    font.pixelSize: 17
                    font.bold: true
                }
                Repeater {
                    model: HelpContent.faq
                    FaqPanel {
                        required property var modelData
                        required property int index
                        objectName: "faq" + index
                        Layout.fillWidth: true
                        question: modelData.question
                        answer: modelData.answer
                    }
                }
            }
        }
    }
}
