import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Larkspire

// The update offer: current and new version, what is new, whether it is required, and the
// download, check and silent installation. showUpdateDialog(check) opens it for an offer of the
// update check; a forced offer cannot be closed from the dialog (no "Nanti saja", no outside tap,
// no Escape).
Popup {
    id: dialog
    objectName: "updateDialog"
    property alias model: offer

    function showUpdateDialog(check) {
        offer.check = check
        open()
    }

    UpdateDialogModel {
        id: offer
    }

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 32 : 368, 400)
    modal: true
    closePolicy: offer.forced ? Popup.NoAutoClose : Popup.CloseOnPressOutside | Popup.CloseOnEscape
    padding: 20
    onOpened: offer.opened()
    onClosed: offer.closed()

    T.Overlay.modal: Rectangle {
        color: "#99000000"
    }
    background: Rectangle {
        radius: LkTheme.cardRadius
        color: LkColors.card
        border.width: 1
        border.color: LkColors.border
    }

    contentItem: ColumnLayout {
        // Wrapped texts would otherwise widen the column past the dialog.
        implicitWidth: dialog.availableWidth
        spacing: 14

        ColumnLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 8
            Image {
                Layout.alignment: Qt.AlignHCenter
                source: "qrc:/assets/images/larkspire_logo.png"
                Layout.preferredWidth: 40
                Layout.preferredHeight: 40
                sourceSize: Qt.size(80, 80)
                smooth: true
            }
            LkText {
                Layout.alignment: Qt.AlignHCenter
                text: "Update available"
                font.pixelSize: 20
                font.bold: true
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: badges.implicitHeight + 24
            radius: 12
            color: LkColors.background
            border.width: 1
            border.color: LkColors.border
            RowLayout {
                id: badges
                anchors.centerIn: parent
                spacing: 18
                VersionBadge {
                    objectName: "currentBadge"
                    caption: "Current"
                    version: offer.currentVersion
                }
                LkIcon {
                    name: "arrow_forward"
                    size: 20
                    color: LkColors.muted
                }
                VersionBadge {
                    objectName: "newBadge"
                    caption: "New"
                    version: offer.latestVersion
                    accent: true
                }
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            visible: offer.changelog.length > 0
            spacing: 8
            LkText {
                text: "What is new"
                font.pixelSize: 15
                font.bold: true
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: entries.implicitHeight + 24
                radius: 12
                color: LkColors.background
                border.width: 1
                border.color: LkColors.border
                ColumnLayout {
                    id: entries
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.margins: 12
                    spacing: 6
                    Repeater {
                        model: offer.changelog
                        RowLayout {
                            required property string modelData
                            Layout.fillWidth: true
                            spacing: 8
                            LkIcon {
                                Layout.alignment: Qt.AlignTop
                                name: "check"
                                size: 18
                                color: LkTheme.secondary
                            }
                            LkText {
                                Layout.fillWidth: true
                                text: modelData
                                wrapMode: Text.Wrap
                            }
                        }
                    }
                }
            }
        }
        LkText {
            objectName: "notesText"
            Layout.fillWidth: true
            visible: offer.changelog.length === 0
            text: offer.notesText
            color: LkColors.muted
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }

        Rectangle {
            objectName: "forcedBox"
            Layout.fillWidth: true
            visible: offer.forced
            implicitHeight: forcedRow.implicitHeight + 24
            radius: 12
            color: Qt.rgba(0.882, 0.114, 0.165, 0.14)
            RowLayout {
                id: forcedRow
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                anchors.margins: 12
                spacing: 10
                LkIcon {
                    Layout.alignment: Qt.AlignTop
                    name: "warning"
                    size: 20
                    color: LkTheme.accent
                }
                LkText {
                    Layout.fillWidth: true
                    text: "This update is required. You must update to continue using Larkspire."
                    color: LkTheme.accent
                    font.pixelSize: 13
                    wrapMode: Text.Wrap
                }
            }
        }

        LkText {
            objectName: "updateError"
            Layout.fillWidth: true
            visible: offer.errorText !== ""
            text: offer.errorText
            color: LkTheme.accent
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }

        ColumnLayout {
            Layout.fillWidth: true
            visible: offer.downloading
            spacing: 6
            ProgressBar {
                id: bar
                objectName: "downloadProgress"
                Layout.fillWidth: true
                from: 0
                to: 1
                value: offer.progress < 0 ? 0 : offer.progress
                indeterminate: offer.progress < 0
                background: Rectangle {
                    implicitHeight: 4
                    radius: 2
                    color: LkColors.border
                }
                contentItem: Item {
                    implicitHeight: 4
                    Rectangle {
                        width: bar.indeterminate ? parent.width * 0.3 : bar.visualPosition * parent.width
                        height: parent.height
                        radius: 2
                        color: LkTheme.accent
                        XAnimator on x {
                            running: bar.indeterminate && bar.visible
                            from: 0
                            to: bar.width * 0.7
                            duration: 900
                            loops: Animation.Infinite
                        }
                    }
                }
            }
            LkText {
                text: "Downloading and verifying..."
                color: LkColors.muted
                font.pixelSize: 13
            }
        }

        RowLayout {
            Layout.alignment: Qt.AlignRight
            Layout.topMargin: 4
            spacing: 8
            LkButton {
                objectName: "laterButton"
                kind: "text"
                visible: !offer.forced && !offer.downloading
                text: "Nanti saja"
                onClicked: dialog.close()
            }
            LkButton {
                objectName: "updateButton"
                text: "Perbarui sekarang"
                enabled: !offer.downloading
                onClicked: offer.performUpdate()
            }
        }
    }
}
