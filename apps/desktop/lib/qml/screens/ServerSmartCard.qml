import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Larkspire

// The smart choice ("Velomax"): filled in the accent colour while it is on.
AbstractButton {
    id: card
    property bool active: false
    signal chosen()

    implicitHeight: 76
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.RadioButton
    Accessible.name: "Velomax"
    Accessible.description: "Fastest optimal server selected on connect"
    Accessible.checkable: true
    Accessible.checked: active
    property int accessibleRole: Accessible.RadioButton
    property bool accessibleChecked: active
    onClicked: chosen()

    background: Rectangle {
        radius: LkTheme.cardRadius
        color: card.active ? LkTheme.accent : LkColors.card
        border.width: card.active ? 2 : 1
        border.color: card.active ? Qt.lighter(LkTheme.accent, 1.25) : LkColors.border
    }
    FocusRing {
        radius: LkTheme.cardRadius + outset
    }

    padding: 0
    leftPadding: 16
    rightPadding: 16
    contentItem: RowLayout {
        spacing: 14

        Rectangle {
            Layout.preferredWidth: 42
            Layout.preferredHeight: 42
            radius: 21
            color: card.active ? Qt.rgba(1, 1, 1, 0.18) : LkPalette.surfaceContainer
            LkIcon {
                anchors.centerIn: parent
                name: Icons.bolt
                size: 24
                color: card.active ? "white" : LkTheme.accent
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            LkText {
                objectName: "velomaxTitle"
                Layout.fillWidth: true
                text: "Velomax"
                font.pixelSize: 16
                font.bold: true
                color: card.active ? "white" : LkTheme.text
            }
            LkText {
                Layout.fillWidth: true
                text: "Fastest optimal server selected on connect"
                font.pixelSize: 12
                color: card.active ? "white" : LkColors.muted
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
    }
}
