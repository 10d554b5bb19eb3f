import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Larkspire

// Send feedback: a category, an optional subject, the message and the diagnostics choice.
Rectangle {
    id: page
    property string screenName
    color: LkColors.background

    FeedbackModel {
        id: feedback
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        // While sending, the whole page ignores input.
        enabled: !feedback.submitting

        SecondaryAppBar {
            Layout.fillWidth: true
            title: "Send Feedback"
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

                LkText {
                    text: "Category"
                    color: LkTheme.text
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: 8
                    Repeater {
                        model: [
                            { value: "bug", label: "Bug", icon: "bug_report" },
                            { value: "feature", label: "Feature", icon: "lightbulb" },
                            { value: "question", label: "Question", icon: "help_outline" },
                            { value: "other", label: "Other", icon: "chat_bubble_outline" }
                        ]
                        ChoiceChip {
                            required property var modelData
                            objectName: "chip_" + modelData.value
                            iconName: modelData.icon
                            label: modelData.label
                            selected: feedback.category === modelData.value
                            onChosen: feedback.category = modelData.value
                        }
                    }
                }

                LkTextField {
                    objectName: "subjectField"
                    Layout.fillWidth: true
                    label: "Subject (optional)"
                    hint: "Brief summary"
                    maximumLength: 80
                    onTextChanged: feedback.subject = text
                }

                // The message: 4 to 6 lines high, several lines of input.
                Rectangle {
                    Layout.fillWidth: true
                    Layout.preferredHeight: Math.min(Math.max(messageArea.implicitHeight, 4 * 20 + 36), 6 * 20 + 36)
                    radius: LkTheme.inputRadius
                    color: LkColors.card
                    border.width: messageArea.activeFocus ? 2 : 1
                    border.color: messageArea.activeFocus ? LkTheme.accent : LkColors.border
                    LkText {
                        x: 14
                        y: 8
                        text: "Message"
                        color: messageArea.activeFocus ? LkTheme.accent : LkColors.muted
                        font.pixelSize: 12
                    }
                    ScrollView {
                        anchors.fill: parent
                        anchors.topMargin: 24
                        TextArea {
                            id: messageArea
                            objectName: "messageField"
                            Accessible.name: "Message"
                            Accessible.description: "Describe what happened and steps to reproduce."
                            leftPadding: 14
                            rightPadding: 14
                            topPadding: 4
                            wrapMode: TextArea.Wrap
                            color: LkTheme.text
                            // The hint wraps instead of being cut off.
                            LkText {
                                x: messageArea.leftPadding
                                y: messageArea.topPadding
                                width: messageArea.width - messageArea.leftPadding - messageArea.rightPadding
                                visible: messageArea.length === 0 && !messageArea.preeditText
                                text: "Describe what happened and steps to reproduce."
                                color: "#66666A"
                                font.pixelSize: 15
                                wrapMode: Text.Wrap
                            }
                            selectionColor: LkTheme.accent
                            font.pixelSize: 15
                            background: null
                            text: feedback.message
                            // At most 2,000 characters.
                            onTextChanged: {
                                if (length > 2000) remove(2000, length)
                                if (text !== feedback.message) feedback.message = text
                            }
                        }
                    }
                }

                RowLayout {
                    spacing: 4
                    CheckBox {
                        id: attach
                        objectName: "attachDiagnostics"
                        checked: feedback.attachDiagnostics
                        focusPolicy: Qt.StrongFocus
                        Accessible.name: "Attach diagnostics"
                        FocusRing {
                            control: attach.indicator
                            visible: attach.visualFocus
                            radius: 4 + outset
                        }
                        onToggled: feedback.attachDiagnostics = checked
                        indicator: Rectangle {
                            implicitWidth: 20
                            implicitHeight: 20
                            x: attach.leftPadding
                            y: (attach.height - height) / 2
                            radius: 4
                            color: attach.checked ? LkTheme.accent : "transparent"
                            border.width: 2
                            border.color: attach.checked ? LkTheme.accent : LkColors.muted
                            LkIcon {
                                anchors.centerIn: parent
                                visible: attach.checked
                                name: "check"
                                size: 16
                            }
                        }
                    }
                    LkText {
                        text: "Attach diagnostics"
                        color: LkTheme.text
                        font.pixelSize: 14
                        MouseArea {
                            anchors.fill: parent
                            onClicked: feedback.attachDiagnostics = !feedback.attachDiagnostics
                        }
                    }
                }
                LkText {
                    Layout.fillWidth: true
                    text: "We may include OS version, app version, and connection status. VPN traffic and browsing history are never sent."
                    color: LkColors.muted
                    font.pixelSize: 13
                    wrapMode: Text.Wrap
                }

                LkButton {
                    objectName: "sendButton"
                    Layout.fillWidth: true
                    text: "Send Feedback"
                    busy: feedback.submitting
                    enabled: !feedback.submitting
                    onClicked: feedback.submit()
                }
            }
        }
    }
}
