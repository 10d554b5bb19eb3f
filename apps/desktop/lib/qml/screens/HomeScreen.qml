import QtQuick
import QtQuick.Layouts
import Larkspire

// The connect screen, the first tab; the maintenance notice stands in for it while it is on.
Rectangle {
    id: screen
    color: LkColors.background

    HomeModel {
        id: vm
        gate: AppGate
        updateCheck: UpdateCheck
        onUpdateOffered: (check) => updateDialog.showUpdateDialog(check)
    }

    UpdateDialog {
        id: updateDialog
        onClosed: vm.updateDialogClosed()
    }

    // The start-up sequence runs once the screen is on screen (the shell builds its tabs early).
    Connections {
        target: screen.Window.window
        enabled: screen.visible
        function onFrameSwapped() { vm.shown() }
    }

    MaintenanceScreen {
        anchors.fill: parent
        visible: vm.maintenance
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        visible: !vm.maintenance

        AppBar {
            title: "Larkspire"
            logo: "qrc:/assets/images/larkspire_logo.png"
            IconButton {
                objectName: "settingsButton"
                iconName: Icons.settings
                tooltip: "Settings"
                onClicked: vm.openSettings()
            }
        }

        Flickable {
            id: body
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: Math.max(height - 30, top.implicitHeight + bottom.implicitHeight + 48)
            boundsBehavior: Flickable.StopAtBounds
            clip: true

            ColumnLayout {
                id: top
                x: 20
                width: parent.width - 40
                y: 24
                spacing: 0

                Rectangle {
                    objectName: "statusOrb"
                    Layout.alignment: Qt.AlignHCenter
                    width: 116
                    height: 116
                    radius: 58
                    color: LkPalette.surfaceContainer
                    border.width: 3
                    border.color: vm.stateColor
                    Behavior on border.color { ColorAnimation { duration: 250 } }
                    LkIcon {
                        anchors.centerIn: parent
                        name: Icons.vpnLock
                        size: 52
                        color: vm.stateColor
                        Behavior on color { ColorAnimation { duration: 250 } }
                    }
                }
                LkText {
                    objectName: "stateLabel"
                    Layout.topMargin: 18
                    Layout.fillWidth: true
                    text: vm.stateLabel
                    font.pixelSize: 22
                    font.bold: true
                    horizontalAlignment: Text.AlignHCenter
                }
                LkText {
                    objectName: "serverLine"
                    Layout.topMargin: 6
                    Layout.fillWidth: true
                    text: vm.serverLine
                    color: LkPalette.onSurfaceVariant
                    horizontalAlignment: Text.AlignHCenter
                    elide: Text.ElideRight
                }
                LkText {
                    objectName: "nextConnectLine"
                    visible: vm.nextConnectLine.length > 0
                    Layout.topMargin: 4
                    Layout.fillWidth: true
                    text: vm.nextConnectLine
                    color: LkColors.muted
                    font.pixelSize: 12
                    horizontalAlignment: Text.AlignHCenter
                    elide: Text.ElideRight
                }
                LkText {
                    objectName: "errorLine"
                    Accessible.role: Accessible.AlertMessage
                    visible: vm.errorText.length > 0
                    Layout.topMargin: 8
                    Layout.fillWidth: true
                    text: vm.errorText
                    color: LkPalette.error
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                }
                LkText {
                    objectName: "deviceLine"
                    Accessible.role: vm.deviceLineIsError ? Accessible.AlertMessage : Accessible.StaticText
                    visible: vm.deviceLine.length > 0
                    Layout.topMargin: 8
                    Layout.fillWidth: true
                    text: vm.deviceLine
                    color: vm.deviceLineIsError ? LkPalette.error : LkColors.muted
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                }
                LkText {
                    objectName: "mainButtonReason"
                    visible: vm.mainButtonReason.length > 0
                    Layout.topMargin: 8
                    Layout.fillWidth: true
                    text: vm.mainButtonReason
                    color: LkColors.muted
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                }
            }

            ColumnLayout {
                id: bottom
                x: 20
                width: parent.width - 40
                y: body.contentHeight - implicitHeight - 16
                spacing: 12

                LkButton {
                    objectName: "serverButton"
                    Layout.fillWidth: true
                    kind: "outlined"
                    borderColor: vm.smartServer ? LkTheme.accent : LkPalette.outline
                    iconName: vm.smartServer ? Icons.bolt : Icons.globe
                    text: vm.serverButtonText
                    elide: true
                    onClicked: vm.openServers()
                }
                LkButton {
                    objectName: "mainButton"
                    Layout.fillWidth: true
                    iconName: vm.mainButtonStops ? Icons.stop : Icons.power
                    text: vm.mainButtonText
                    enabled: vm.mainButtonEnabled
                    unavailableReason: vm.mainButtonReason
                    onClicked: vm.toggle()
                }
                Rectangle {
                    objectName: "trafficPanel"
                    Layout.fillWidth: true
                    implicitHeight: 72
                    radius: 14
                    color: LkPalette.surfaceContainer
                    RowLayout {
                        anchors.fill: parent
                        spacing: 0
                        TrafficStat {
                            Layout.fillHeight: true
                            objectName: "downloadStat"
                            Layout.fillWidth: true
                            iconName: Icons.arrowDown
                            label: "Download"
                            value: vm.download
                        }
                        Rectangle { width: 1; Layout.fillHeight: true; Layout.margins: 14; color: LkColors.border }
                        TrafficStat {
                            Layout.fillHeight: true
                            objectName: "uploadStat"
                            Layout.fillWidth: true
                            iconName: Icons.arrowUp
                            label: "Upload"
                            value: vm.upload
                        }
                    }
                }
            }
        }
    }
}
