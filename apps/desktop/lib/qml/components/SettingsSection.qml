import QtQuick
import QtQuick.Layouts
import Larkspire

// A titled group of rows: the title slightly indented over a clipped panel.
ColumnLayout {
    id: section
    property string title
    default property alias rows: body.data
    spacing: 8
    Layout.fillWidth: true

    LkText {
        text: section.title
        font.pixelSize: 14
        font.bold: true
        color: LkColors.muted
        Layout.leftMargin: 6
    }
    Panel {
        Layout.fillWidth: true
        implicitHeight: body.implicitHeight
        clip: true
        ColumnLayout {
            id: body
            width: parent.width
            spacing: 0
        }
    }
}
