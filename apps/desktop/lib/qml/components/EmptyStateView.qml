import QtQuick
import QtQuick.Layouts
import Larkspire

// Centred: an icon (48) in the muted colour, a title and a muted subtitle (empty and failure
// views of the history and notification pages).
Item {
    id: view
    property string icon
    property string title
    property string subtitle

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 360)
        spacing: 8
        LkIcon {
            Layout.alignment: Qt.AlignHCenter
            name: view.icon
            size: 48
            color: LkColors.muted
        }
        LkText {
            Layout.fillWidth: true
            text: view.title
            color: LkTheme.text
            font.pixelSize: 18
            font.weight: Font.DemiBold
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        LkText {
            Layout.fillWidth: true
            visible: view.subtitle !== ""
            text: view.subtitle
            color: LkColors.muted
            font.pixelSize: 14
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
    }
}
