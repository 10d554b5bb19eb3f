import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Larkspire

// One city of a country card: its mark, its name, the gaming badge and the favourite heart.
AbstractButton {
    id: row
    // id, cityName, selected, optimized, favourite
    property var city
    signal chosen()
    signal favouriteToggled()
    readonly property alias favouriteControl: heart

    objectName: "cityRow_" + city.id
    implicitHeight: 52
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.RadioButton
    Accessible.name: city.cityName
    Accessible.checkable: true
    Accessible.checked: city.selected
    property int accessibleRole: Accessible.RadioButton
    property bool accessibleChecked: city.selected
    onClicked: chosen()
    padding: 0
    background: Item {}
    FocusRing {
        outset: -2
        radius: 6
    }

    Rectangle {
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        height: 1
        color: LkColors.border
    }
    leftPadding: 18
    rightPadding: 8
    contentItem: RowLayout {
        spacing: 12

        LkIcon {
            objectName: "cityMark"
            name: row.city.selected ? Icons.radioChecked : Icons.radioUnchecked
            size: 22
            color: row.city.selected ? LkTheme.accent : LkColors.muted
        }
        LkText {
            objectName: "cityName"
            Layout.fillWidth: true
            text: row.city.cityName
            font.pixelSize: 14
            font.bold: row.city.selected
            elide: Text.ElideRight
        }
        Rectangle {
            objectName: "gameBadge"
            visible: row.city.optimized
            implicitWidth: badgeRow.implicitWidth + 12
            implicitHeight: 22
            radius: 11
            color: LkPalette.surfaceContainer
            border.width: 1
            border.color: LkColors.border
            Row {
                id: badgeRow
                anchors.centerIn: parent
                spacing: 4
                LkIcon {
                    name: Icons.gamepad
                    size: 14
                    color: LkTheme.secondary
                    anchors.verticalCenter: parent.verticalCenter
                }
                LkText {
                    text: "GAME"
                    font.pixelSize: 10
                    font.bold: true
                    color: LkTheme.secondary
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }
        IconButton {
            id: heart
            objectName: "favouriteButton_" + row.city.id
            iconName: row.city.favourite ? Icons.favorite : Icons.favoriteBorder
            iconColor: row.city.favourite ? LkTheme.accent : LkColors.muted
            iconSize: 22
            tooltip: row.city.favourite ? "Remove favourite" : "Add favourite"
            // The heart of every row looks the same: its name says which city it acts on.
            Accessible.name: row.city.favourite ? "Remove " + row.city.cityName + " from favourites"
                                                : "Add " + row.city.cityName + " to favourites"
            onClicked: row.favouriteToggled()
        }
    }
}
