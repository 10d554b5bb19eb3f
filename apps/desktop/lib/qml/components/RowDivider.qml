import QtQuick
import QtQuick.Layouts
import Larkspire

// A thin line between the rows of a panel.
Rectangle {
    Layout.fillWidth: true
    implicitHeight: 1
    color: LkColors.border
}
