import QtQuick
import QtQuick.Layouts
import Larkspire

// One numbered point of the consent panel.
RowLayout {
    property string number
    property string point
    spacing: 10
    Layout.fillWidth: true
    LkText {
        text: parent.number
        color: LkTheme.accent
        font.bold: true
        Layout.alignment: Qt.AlignTop
    }
    LkText {
        text: parent.point
        wrapMode: Text.WordWrap
        lineHeight: 1.3
        Layout.fillWidth: true
    }
}
