import QtQuick
import QtQuick.Layouts
import Larkspire

// _VersionBadge: a caption over "v" and the version ("-" while the version is not known).
ColumnLayout {
    property string caption
    property string version
    property bool accent: false
    spacing: 2
    LkText {
        Layout.alignment: Qt.AlignHCenter
        text: parent.caption
        font.pixelSize: 11
        font.weight: Font.DemiBold
        color: parent.accent ? LkTheme.accent : LkTheme.text
    }
    LkText {
        objectName: "versionText"
        Layout.alignment: Qt.AlignHCenter
        text: parent.version === "" ? "-" : "v" + parent.version
        font.pixelSize: 15
        font.bold: true
        color: parent.accent ? LkTheme.accent : LkTheme.text
    }
}
