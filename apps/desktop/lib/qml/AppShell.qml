import QtQuick
import QtQuick.Layouts
import Larkspire

// The four main tabs, each built on its first visit and keeping its page while another is shown.
Item {
    id: shell

    readonly property var tabLabels: ["Home", "Server", "Usage", "Profile"]
    readonly property var tabIcons: [Icons.home, Icons.dns, Icons.barChart, Icons.person]

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: Router.currentBranch

            Repeater {
                model: 4
                Loader {
                    required property int index
                    readonly property string screen: Router.screenFor(Router.branchLocations[index])
                    readonly property bool current: Router.currentBranch === index
                    // A tab is built on its first visit and then kept while the shell lives.
                    property bool visited: false
                    Component.onCompleted: visited = current
                    onCurrentChanged: if (current) visited = true
                    active: visited
                    source: Router.screenUrl(screen)
                    onLoaded: if (item.hasOwnProperty("screenName")) item.screenName = screen
                }
            }
        }

        Rectangle {
            objectName: "navigationBar"
            Layout.fillWidth: true
            Layout.preferredHeight: 66
            color: LkColors.card

            RowLayout {
                anchors.fill: parent
                spacing: 0

                Repeater {
                    model: shell.tabLabels
                    Item {
                        id: tab
                        required property int index
                        required property string modelData
                        readonly property bool selected: Router.currentBranch === index
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        Accessible.role: Accessible.PageTab
                        Accessible.name: modelData
                        Accessible.selected: selected

                        Rectangle {
                            anchors.horizontalCenter: parent.horizontalCenter
                            anchors.top: parent.top
                            anchors.topMargin: 10
                            width: 56
                            height: 26
                            radius: 13
                            color: parent.selected ? LkTheme.accent : "transparent"
                            LkIcon {
                                anchors.centerIn: parent
                                objectName: "tabIcon" + tab.index
                                name: shell.tabIcons[tab.index]
                                size: 20
                                color: tab.selected ? LkTheme.text : LkColors.muted
                            }
                        }
                        Text {
                            anchors.horizontalCenter: parent.horizontalCenter
                            anchors.bottom: parent.bottom
                            anchors.bottomMargin: 8
                            text: parent.modelData
                            textFormat: Text.PlainText
                            color: parent.selected ? LkTheme.text : LkColors.muted
                            font.pixelSize: 12
                        }
                        MouseArea {
                            anchors.fill: parent
                            onClicked: Router.goBranch(parent.index)
                        }
                    }
                }
            }
        }
    }
}
