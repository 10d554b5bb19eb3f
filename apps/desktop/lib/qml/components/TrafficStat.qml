import QtQuick
import Larkspire

// One half of the traffic panel: the value in bold over a small icon and label, centred.
Item {
    id: stat
    property string iconName
    property string label
    property string value
    implicitHeight: column.implicitHeight

    Column {
        id: column
        anchors.centerIn: parent
        spacing: 4
        LkText {
            objectName: "value"
            text: stat.value
            font.pixelSize: 17
            font.bold: true
            anchors.horizontalCenter: parent.horizontalCenter
        }
        Row {
            spacing: 4
            anchors.horizontalCenter: parent.horizontalCenter
            LkIcon { name: stat.iconName; size: 13; color: LkColors.muted; anchors.verticalCenter: parent.verticalCenter }
            LkText { text: stat.label; font.pixelSize: 12; color: LkColors.muted }
        }
    }
}
