import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Larkspire

// One country's card: the header with its flag and, while open, one row per city.
Rectangle {
    id: card
    // code, countryName, subtitle, open, flag (code or ""), badge (text or ""), cities
    property var group
    signal headerTapped()
    signal cityChosen(string id)
    signal favouriteToggled(string id)

    // The header, a city row or a heart of this card by its objectName, or null.
    function control(name) {
        if (header.objectName === name) return header
        for (let i = 0; i < cityRows.count; ++i) {
            const row = cityRows.itemAt(i)
            if (row.objectName === name) return row
            if (row.favouriteControl.objectName === name) return row.favouriteControl
        }
        return null
    }

    implicitHeight: rows.implicitHeight
    radius: LkTheme.cardRadius
    color: LkColors.card
    border.width: 1
    border.color: LkColors.border

    ColumnLayout {
        id: rows
        width: parent.width
        spacing: 0

        AbstractButton {
            id: header
            objectName: "groupHeader_" + card.group.code
            Layout.fillWidth: true
            implicitHeight: 64
            focusPolicy: Qt.StrongFocus
            Accessible.role: Accessible.Button
            Accessible.name: card.group.countryName
            Accessible.description: card.group.subtitle
            property bool accessibleExpanded: card.group.open
            onClicked: card.headerTapped()
            padding: 0
            leftPadding: 16
            rightPadding: 12
            background: Item {}
            FocusRing {
                outset: -2
                radius: LkTheme.cardRadius - 2
            }

            contentItem: RowLayout {
                spacing: 12

                Item {
                    Layout.preferredWidth: 28
                    Layout.preferredHeight: 28
                    CountryFlag {
                        objectName: "flag_" + card.group.code
                        anchors.centerIn: parent
                        visible: card.group.flag.length > 0
                        code: card.group.flag
                        width: 28
                        height: 19
                        radius: 4
                    }
                    Rectangle {
                        objectName: "badge_" + card.group.code
                        anchors.fill: parent
                        visible: card.group.badge.length > 0
                        radius: width / 2
                        color: LkPalette.surfaceContainer
                        border.width: 1
                        border.color: LkColors.border
                        LkText {
                            anchors.centerIn: parent
                            width: parent.width - 4
                            text: card.group.badge
                            font.pixelSize: 9
                            font.bold: true
                            color: LkColors.muted
                            horizontalAlignment: Text.AlignHCenter
                            elide: Text.ElideRight
                        }
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    LkText {
                        Layout.fillWidth: true
                        text: card.group.countryName
                        font.pixelSize: 15
                        font.bold: true
                        elide: Text.ElideRight
                    }
                    LkText {
                        objectName: "groupSubtitle_" + card.group.code
                        Layout.fillWidth: true
                        text: card.group.subtitle
                        font.pixelSize: 12
                        color: LkColors.muted
                        elide: Text.ElideRight
                    }
                }
                LkIcon {
                    name: Icons.expandMore
                    size: 24
                    color: LkColors.muted
                    rotation: card.group.open ? 180 : 0
                    Behavior on rotation { NumberAnimation { duration: 150 } }
                }
            }
        }

        Repeater {
            id: cityRows
            model: card.group.open ? card.group.cities : []
            ServerCityRow {
                required property var modelData
                required property int index
                Layout.fillWidth: true
                city: modelData
                onChosen: card.cityChosen(modelData.id)
                onFavouriteToggled: card.favouriteToggled(modelData.id)
            }
        }
    }
}
