import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Larkspire

// Where to connect: the smart choice or one city of a list grouped by country, with filters, a
// search and favourites. Either choice returns to the home tab.
Rectangle {
    id: screen
    color: LkColors.background

    ServerModel { id: vm }

    // Opening a country or changing a favourite builds the list anew: the keyboard stays on the
    // control it was on.
    function changeKeepingFocus(change) {
        const focused = screen.Window.activeFocusItem
        const name = focused && focused.objectName ? focused.objectName : ""
        change()
        if (name.length === 0) return
        for (let i = 0; i < groupList.count; ++i) {
            const control = groupList.itemAt(i).control(name)
            if (control) {
                control.forceActiveFocus(Qt.TabFocusReason)
                return
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        AppBar {
            title: "Select Server"
            Item {
                width: 44
                height: 44
                IconButton {
                    objectName: "refreshButton"
                    anchors.fill: parent
                    visible: !vm.refreshing
                    iconName: Icons.refresh
                    tooltip: "Refresh"
                    onClicked: vm.refresh()
                }
                Spinner {
                    objectName: "refreshSpinner"
                    anchors.centerIn: parent
                    visible: vm.refreshing
                }
            }
        }

        // No list at all: only the notice (the title bar's refresh tries again).
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: !vm.hasServers
            LkText {
                objectName: "noServersText"
                anchors.centerIn: parent
                visible: !vm.refreshing
                text: vm.loadFailed ? "Could not load servers." : "No servers available."
                color: LkColors.muted
                font.pixelSize: 15
            }
            LoadingView {
                anchors.fill: parent
                visible: vm.refreshing
            }
        }

        Flickable {
            id: list
            objectName: "serverList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: vm.hasServers
            contentHeight: column.implicitHeight + 24
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            ScrollBar.vertical: ScrollBar {}

            ColumnLayout {
                id: column
                x: 16
                y: 4
                width: list.width - 32
                spacing: 12

                ServerSmartCard {
                    objectName: "velomaxCard"
                    Layout.fillWidth: true
                    active: vm.smartServer
                    onChosen: vm.chooseSmart()
                }

                Flickable {
                    objectName: "filterChips"
                    Layout.fillWidth: true
                    implicitHeight: chips.implicitHeight
                    contentWidth: chips.implicitWidth
                    flickableDirection: Flickable.HorizontalFlick
                    boundsBehavior: Flickable.StopAtBounds
                    clip: true
                    Row {
                        id: chips
                        spacing: 8
                        Repeater {
                            model: [
                                { filter: "all", label: "All", icon: "" },
                                { filter: "favourites", label: "Favourites", icon: Icons.favorite },
                                { filter: "gaming", label: "Gaming", icon: Icons.gamepad }
                            ]
                            ChoiceChip {
                                required property var modelData
                                objectName: "filter_" + modelData.filter
                                label: modelData.label
                                iconName: modelData.icon
                                selected: vm.filter === modelData.filter
                                onChosen: vm.filter = modelData.filter
                            }
                        }
                    }
                }

                ServerSearchField {
                    objectName: "searchField"
                    Layout.fillWidth: true
                    onTextChanged: vm.query = text
                }

                LkText {
                    objectName: "noMatchText"
                    Layout.fillWidth: true
                    Layout.topMargin: 24
                    visible: vm.emptyText.length > 0
                    text: vm.emptyText
                    color: LkColors.muted
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                }

                Repeater {
                    id: groupList
                    model: vm.groups
                    ServerCountryGroup {
                        required property var modelData
                        Layout.fillWidth: true
                        group: modelData
                        onHeaderTapped: screen.changeKeepingFocus(() => vm.toggleGroup(modelData.code))
                        onCityChosen: id => vm.chooseServer(id)
                        onFavouriteToggled: id => screen.changeKeepingFocus(() => vm.toggleFavorite(id))
                    }
                }
            }
        }
    }
}
