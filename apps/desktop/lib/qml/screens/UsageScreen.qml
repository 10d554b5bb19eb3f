import QtQuick
import QtQuick.Layouts
import Larkspire

// The usage tab: today's traffic and session count as the backend recorded them.
Rectangle {
    id: page
    property string screenName
    color: LkColors.background

    Component.onCompleted: UsageModel.read()
    AppResumeObserver {
        onResumed: UsageModel.refresh()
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
                onClicked: UsageModel.refresh()
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            LoadingView {
                anchors.fill: parent
                visible: UsageModel.state === UsageModel.Loading
            }

            // _LoadError
            ColumnLayout {
                objectName: "usageError"
                anchors.centerIn: parent
                visible: UsageModel.state === UsageModel.Failed
                spacing: 12
                LkIcon {
                    Layout.alignment: Qt.AlignHCenter
                    name: "cloud_off"
                    size: 42
                    color: LkColors.muted
                }
                Text {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Usage data could not be loaded."
                    textFormat: Text.PlainText
                    color: LkTheme.text
                    font.pixelSize: 15
                }
                LkButton {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Try again"
                    onClicked: UsageModel.refresh()
                }
            }

            PullToRefreshList {
                anchors.fill: parent
                visible: UsageModel.state === UsageModel.Loaded
                refreshing: UsageModel.refreshing
                onRefreshRequested: UsageModel.refresh()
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
                                Text {
                                    text: "Today data"
                                    textFormat: Text.PlainText
                                    color: LkTheme.text
                                    font.pixelSize: 16
                                    font.bold: true
                                }
                            }
                            Text {
                                objectName: "usageTotal"
                                text: UsageModel.totalText
                                textFormat: Text.PlainText
                                color: LkTheme.text
                                font.pixelSize: 34
                                font.weight: Font.ExtraBold
                            }
                            Text {
                                objectName: "usageSessions"
                                text: UsageModel.sessionsText
                                textFormat: Text.PlainText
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
