import QtQuick
import QtQuick.Layouts
import Larkspire

// The account's recent VPN sessions, loaded each time the page opens.
Rectangle {
    id: page
    property string screenName
    color: LkColors.background

    HistoryModel {
        id: history
    }
    Component.onCompleted: history.load()

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        SecondaryAppBar {
            Layout.fillWidth: true
            title: "Session History"
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            LoadingView {
                anchors.fill: parent
                visible: history.state === HistoryModel.Loading
            }
            EmptyStateView {
                objectName: "historyFailed"
                anchors.fill: parent
                visible: history.state === HistoryModel.Failed
                icon: "error_outline"
                title: "Failed to load history"
                subtitle: "Try pulling down to refresh."
            }
            EmptyStateView {
                objectName: "historyEmpty"
                anchors.fill: parent
                visible: history.state === HistoryModel.Loaded && history.sessions.length === 0
                icon: "history"
                title: "No sessions yet"
                subtitle: "Your VPN connection history will appear here."
            }

            ListView {
                objectName: "historyList"
                anchors.fill: parent
                anchors.margins: 16
                visible: history.state === HistoryModel.Loaded && history.sessions.length > 0
                clip: true
                spacing: 8
                model: history.sessions
                delegate: SessionCard {
                    required property var modelData
                    width: ListView.view.width
                    session: modelData
                }
            }
        }
    }
}
