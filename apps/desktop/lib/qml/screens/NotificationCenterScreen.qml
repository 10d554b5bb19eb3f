import QtQuick
import QtQuick.Layouts
import Larkspire

// The account's in-app notifications, read afresh on every visit (never marked read here).
Rectangle {
    id: page
    property string screenName
    color: LkColors.background

    Component.onCompleted: NotificationsNotifier.refresh()

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        SecondaryAppBar {
            Layout.fillWidth: true
            title: "Notifications"
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            LoadingView {
                anchors.fill: parent
                visible: NotificationsNotifier.state === NotificationsNotifier.Loading
            }
            EmptyStateView {
                objectName: "notificationsFailed"
                anchors.fill: parent
                visible: NotificationsNotifier.state === NotificationsNotifier.Failed
                icon: "error_outline"
                title: "Failed to load notifications"
                subtitle: "Try pulling down to refresh."
            }
            EmptyStateView {
                objectName: "notificationsEmpty"
                anchors.fill: parent
                visible: NotificationsNotifier.state === NotificationsNotifier.Loaded
                         && NotificationsNotifier.items.length === 0
                icon: "notifications_none"
                title: "No notifications yet"
            }

            ListView {
                objectName: "notificationList"
                anchors.fill: parent
                anchors.margins: 16
                visible: NotificationsNotifier.state === NotificationsNotifier.Loaded
                         && NotificationsNotifier.items.length > 0
                clip: true
                spacing: 8
                model: NotificationsNotifier.items
                // _NotifCard
                delegate: Panel {
                    required property var modelData
                    width: ListView.view.width
                    implicitHeight: row.implicitHeight + 28

                    RowLayout {
                        id: row
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        anchors.margins: 16
                        spacing: 14
                        LkIcon {
                            Layout.alignment: Qt.AlignTop
                            name: modelData.icon
                            color: LkTheme.accent
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            LkText {
                                objectName: "notificationTitle"
                                Layout.fillWidth: true
                                text: modelData.title
                                color: LkTheme.text
                                font.pixelSize: 15
                                font.bold: !modelData.isRead
                                wrapMode: Text.Wrap
                            }
                            LkText {
                                Layout.fillWidth: true
                                text: modelData.body
                                color: LkColors.muted
                                font.pixelSize: 13
                                wrapMode: Text.Wrap
                            }
                        }
                        LkText {
                            Layout.alignment: Qt.AlignTop
                            text: modelData.timeText
                            color: LkColors.muted
                            font.pixelSize: 11
                        }
                    }
                }
            }
        }
    }
}
