import QtQuick
import QtQuick.Layouts
import Larkspire

// One city of a country card: its mark, its name, the gaming badge and the favourite heart.
Item {
    id: row
    // id, cityName, selected, optimized, favourite
    property var city
    signal chosen()
    signal favouriteToggled()

    objectName: "cityRow_" + city.id
    implicitHeight: 52

    Rectangle {
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        height: 1
        color: LkColors.border
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: row.chosen()
    }
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 18
        anchors.rightMargin: 8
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
            objectName: "favouriteButton_" + row.city.id
            iconName: row.city.favourite ? Icons.favorite : Icons.favoriteBorder
            iconColor: row.city.favourite ? LkTheme.accent : LkColors.muted
            iconSize: 22
            tooltip: row.city.favourite ? "Remove favourite" : "Add favourite"
            onClicked: row.favouriteToggled()
        }
    }
}
