import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Larkspire

// The four main tabs, each built on its first visit and keeping its page while another is shown.
Item {
    id: shell

    property bool opened: false
    readonly property var tabLabels: ["Home", "Server", "Usage", "Profile"]
    readonly property var tabIcons: [Icons.home, Icons.dns, Icons.barChart, Icons.person]

    // The keyboard goes to the current tab's first control (when the shell opens or comes back).
    function focusCurrentTab() {
        const tab = tabs.itemAt(Router.currentBranch)
        if (tab) focusFirstControl(tab.item)
    }
    function focusFirstControl(screen) {
        if (!screen) return
        const first = screen.nextItemInFocusChain(true)
        if (first && first !== screen) first.forceActiveFocus(Qt.TabFocusReason)
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: Router.currentBranch

            Repeater {
                id: tabs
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
                    onLoaded: {
                        if (item.hasOwnProperty("screenName")) item.screenName = screen
                        // The first tab of a new session opens with the keyboard on it.
                        if (current && !shell.opened) {
                            shell.opened = true
                            shell.focusFirstControl(item)
                        }
                    }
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
                    TabButton {
                        id: tab
                        required property int index
                        required property string modelData
                        readonly property bool selected: Router.currentBranch === index
                        objectName: "tab" + index
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        checkable: false
                        padding: 0
                        focusPolicy: Qt.StrongFocus
                        text: modelData
                        Accessible.name: modelData
                        Accessible.selected: selected
                        property bool accessibleSelected: selected
                        onClicked: Router.goBranch(index)

                        background: Item {}
                        contentItem: Item {
                            Rectangle {
                                anchors.horizontalCenter: parent.horizontalCenter
                                anchors.top: parent.top
                                anchors.topMargin: 10
                                width: 56
                                height: 26
                                radius: 13
                                color: tab.selected ? LkTheme.accent : "transparent"
                                LkIcon {
                                    anchors.centerIn: parent
                                    objectName: "tabIcon" + tab.index
                                    name: shell.tabIcons[tab.index]
                                    size: 20
                                    color: tab.selected ? LkTheme.text : LkColors.muted
                                }
                            }
                            LkText {
                                anchors.horizontalCenter: parent.horizontalCenter
                                anchors.bottom: parent.bottom
                                anchors.bottomMargin: 8
                                text: tab.modelData
                                color: tab.selected ? LkTheme.text : LkColors.muted
                                font.pixelSize: 12
                            }
                        }
                        FocusRing {
                            outset: -4
                            radius: 10
                        }
                    }
                }
            }
        }
    }
}
