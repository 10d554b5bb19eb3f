import QtQuick
import QtQuick.Layouts
import Larkspire

// The usage tab: today's traffic and session count as the backend recorded them.
Rectangle {
    id: page
    property string screenName
    color: LkColors.background

    // Made with the screen, so it loads with the signed-in user's token and goes at the sign-out.
    UsageModel {
        id: usage
    }
    Component.onCompleted: usage.read()
    AppResumeObserver {
        onResumed: usage.refresh()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        SecondaryAppBar {
            Layout.fillWidth: true
            title: "Usage"
            showBack: false
            IconButton {
                objectName: "refreshButton"
                iconName: Icons.refresh
                tooltip: "Perbarui status"
                onClicked: usage.refresh()
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            LoadingView {
                anchors.fill: parent
                visible: usage.state === UsageModel.Loading
            }

            // _LoadError
            ColumnLayout {
                objectName: "usageError"
                anchors.centerIn: parent
                visible: usage.state === UsageModel.Failed
                spacing: 12
                LkIcon {
                    Layout.alignment: Qt.AlignHCenter
                    name: "cloud_off"
                    size: 42
                    color: LkColors.muted
                }
                LkText {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Usage data could not be loaded."
                    color: LkTheme.text
                    font.pixelSize: 15
                }
                LkButton {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Try again"
                    onClicked: usage.refresh()
                }
            }

            PullToRefreshList {
                anchors.fill: parent
                visible: usage.state === UsageModel.Loaded
                refreshing: usage.refreshing
                onRefreshRequested: usage.refresh()
                model: 1
                delegate: Item {
                    width: ListView.view.width
                    height: card.height + 32

                    // _UsageCard
                    Rectangle {
                        id: card
                        objectName: "usageCard"
                        x: 16
                        y: 16
                        width: parent.width - 32
                        height: cardColumn.implicitHeight + 40
                        radius: 18
                        color: LkColors.card
                        border.width: 1
                        border.color: LkColors.border

                        ColumnLayout {
                            id: cardColumn
                            anchors.left: parent.left
                            anchors.right: parent.right
                            anchors.top: parent.top
                            anchors.margins: 20
                            spacing: 10
                            RowLayout {
                                spacing: 8
                                LkIcon {
                                    name: "data_usage"
                                    color: LkTheme.accent
                                }
                                LkText {
                                    text: "Today data"
                                    color: LkTheme.text
                                    font.pixelSize: 16
                                    font.bold: true
                                }
                            }
                            LkText {
                                objectName: "usageTotal"
                                text: usage.totalText
                                color: LkTheme.text
                                font.pixelSize: 34
                                font.weight: Font.ExtraBold
                            }
                            LkText {
                                objectName: "usageSessions"
                                text: usage.sessionsText
                                color: LkColors.muted
                                font.pixelSize: 13
                            }
                        }
                    }
                }
            }
        }
    }
}
