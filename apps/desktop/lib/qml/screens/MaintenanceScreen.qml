import QtQuick
import QtQuick.Layouts
import Larkspire

// Shown instead of the home screen while the operators keep the app in maintenance.
Rectangle {
    color: LkColors.background

    ColumnLayout {
        anchors.centerIn: parent
        width: parent.width - 48
        spacing: 0

        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            width: 88
            height: 88
            radius: 44
            color: LkTheme.accent
            LkIcon {
                anchors.centerIn: parent
                name: Icons.build
                size: 44
                color: "white"
            }
        }
        LkText {
            Layout.topMargin: 24
            Layout.fillWidth: true
            text: "Sedang Pemeliharaan"
            font.pixelSize: 24
            font.bold: true
            horizontalAlignment: Text.AlignHCenter
        }
        LkText {
            Layout.topMargin: 12
            Layout.fillWidth: true
            text: "Larkspire sedang dalam pemeliharaan untuk meningkatkan layanan. Please try again later. We will be back kembali."
            color: LkColors.muted
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            lineHeight: 1.35
        }
    }
}
