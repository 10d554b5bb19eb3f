import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Larkspire

// One navigation row: leading icon, title, and a chevron, or an external-link mark for rows that
// leave the app; icon and title may take a colour of their own.
ItemDelegate {
    id: row
    property string iconName
    property string title
    property bool external: false
    property color tint: LkTheme.text
    Layout.fillWidth: true
    implicitHeight: 52
    hoverEnabled: true
    leftPadding: 16
    rightPadding: 12
    Accessible.name: title
    focusPolicy: Qt.StrongFocus

    FocusRing {
        outset: -2
        radius: 6
    }

    background: Rectangle {
        color: row.down ? Qt.rgba(1, 1, 1, 0.08) : (row.hovered ? Qt.rgba(1, 1, 1, 0.04) : "transparent")
    }
    contentItem: RowLayout {
        spacing: 14
        LkIcon {
            name: row.iconName
            size: 22
            color: row.tint
        }
        LkText {
            text: row.title
            color: row.tint
            font.pixelSize: 15
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
        LkIcon {
            name: row.external ? Icons.openInNew : Icons.chevronRight
            size: row.external ? 20 : 24
            color: LkColors.muted
        }
    }
}
