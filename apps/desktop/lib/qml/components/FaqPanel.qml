import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Larkspire

// One question: collapsed at first; tapping the title shows the answer (animated over 200 ms).
Panel {
    id: panel
    property string question
    property string answer
    property bool expanded: false

    implicitHeight: header.height + (expanded ? answerText.implicitHeight + 16 : 0)
    clip: true
    Behavior on implicitHeight {
        NumberAnimation {
            duration: 200
            easing.type: Easing.InOutQuad
        }
    }

    // The question is the panel's button: Space or Return opens and closes it as a tap does.
    AbstractButton {
        id: header
        objectName: panel.objectName + "Header"
        width: parent.width
        height: Math.max(56, questionText.implicitHeight + 32)
        focusPolicy: Qt.StrongFocus
        Accessible.role: Accessible.Button
        Accessible.name: panel.question
        property bool accessibleExpanded: panel.expanded
        onClicked: panel.expanded = !panel.expanded
        background: Item {}
        FocusRing {
            outset: -2
            radius: 12
        }
        LkText {
            id: questionText
            anchors.left: parent.left
            anchors.right: chevron.left
            anchors.verticalCenter: parent.verticalCenter
            anchors.leftMargin: 16
            anchors.rightMargin: 8
            text: panel.question
            color: LkTheme.text
            font.pixelSize: 15
            wrapMode: Text.Wrap
        }
        LkIcon {
            id: chevron
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            name: "expand_more"
            color: LkColors.muted
            rotation: panel.expanded ? 180 : 0
            Behavior on rotation {
                NumberAnimation {
                    duration: 200
                }
            }
        }
    }
    LkText {
        id: answerText
        objectName: panel.objectName + "Answer"
        visible: panel.height > header.height
        anchors.top: header.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        text: panel.answer
        color: LkColors.muted
        font.pixelSize: 14
        lineHeight: 1.45
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignLeft
    }
}
