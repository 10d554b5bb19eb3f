import QtQuick
import QtQuick.Layouts
import Larkspire

// The account's devices: this computer marked, rename for every device, revoke for the other
// active ones. The list is read each time the page opens.
Rectangle {
    id: page
    property string screenName
    color: LkColors.background

    DeviceManagementModel {
        id: devices
    }
    Component.onCompleted: devices.load()

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        SecondaryAppBar {
            Layout.fillWidth: true
            title: "Perangkat"
            IconButton {
                objectName: "refreshButton"
                iconName: Icons.refresh
                Accessible.name: "Refresh"
                onClicked: devices.load()
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            // The body is centred and at most 640 pixels wide.
            Item {
                anchors.top: parent.top
                anchors.bottom: parent.bottom
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(parent.width, 640)

                LoadingView {
                    anchors.fill: parent
                    visible: devices.state === DeviceManagementModel.Loading
                }

                // Scrollable and pulled like the list, so that a pull tries again too.
                PullToRefreshList {
                    id: failed
                    objectName: "devicesFailed"
                    anchors.fill: parent
                    visible: devices.state === DeviceManagementModel.Failed
                    onRefreshRequested: devices.load()
                    model: 1
                    delegate: Item {
                        width: failed.width
                        height: Math.max(failed.height, failedColumn.implicitHeight + 48)

                        ColumnLayout {
                            id: failedColumn
                            anchors.centerIn: parent
                            width: parent.width - 48
                            spacing: 12
                            LkIcon {
                                Layout.alignment: Qt.AlignHCenter
                                name: Icons.devices
                                size: 44
                                color: Qt.rgba(1, 1, 1, 0.38)
                            }
                            LkText {
                                objectName: "devicesFailedText"
                                Layout.fillWidth: true
                                text: devices.failureText
                                horizontalAlignment: Text.AlignHCenter
                                wrapMode: Text.Wrap
                                font.pixelSize: 15
                            }
                            LkButton {
                                objectName: "retryButton"
                                Layout.alignment: Qt.AlignHCenter
                                kind: "text"
                                text: "Coba lagi"
                                onClicked: devices.load()
                            }
                        }
                    }
                }

                PullToRefreshList {
                    id: list
                    objectName: "deviceList"
                    anchors.fill: parent
                    anchors.leftMargin: 16
                    anchors.rightMargin: 16
                    visible: devices.state === DeviceManagementModel.Loaded
                    refreshing: devices.refreshing
                    onRefreshRequested: devices.load()
                    spacing: 8
                    model: devices.devices

                    header: Column {
                        width: list.width
                        topPadding: 12
                        bottomPadding: 12
                        spacing: 32
                        LkText {
                            objectName: "activeDevices"
                            text: devices.headerText
                            color: LkColors.muted
                            font.pixelSize: 13
                        }
                        LkText {
                            objectName: "devicesEmpty"
                            visible: devices.devices.length === 0
                            width: parent.width
                            text: "Belum ada perangkat terdaftar."
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: Text.Wrap
                            color: LkColors.muted
                            font.pixelSize: 15
                        }
                    }
                    footer: Item {
                        height: 16
                    }

                    delegate: DeviceCard {
                        required property var modelData
                        required property int index
                        objectName: "deviceCard" + index
                        width: ListView.view.width
                        device: modelData
                        onRenameChosen: renameDialog.ask(modelData.id, modelData.name)
                        onRevokeChosen: revokeDialog.ask(modelData.id, modelData.name)
                    }
                }
            }
        }
    }

    DeviceRenameDialog {
        id: renameDialog
        onSaved: (deviceId, name) => devices.rename(deviceId, name)
    }
    DeviceRevokeDialog {
        id: revokeDialog
        onConfirmed: deviceId => devices.revoke(deviceId)
    }
}
