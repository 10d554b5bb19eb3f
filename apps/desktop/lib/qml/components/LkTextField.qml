import QtQuick
import QtQuick.Controls.Basic
import Larkspire

// A filled input field with its label above the text and an optional leading icon.
Rectangle {
    id: box
    property alias text: input.text
    property alias input: input
    property string label
    property string hint
    // The error shown about this field's value, said with the field.
    property string errorText
    property string iconName
    property alias validator: input.validator
    property alias maximumLength: input.maximumLength
    property alias inputMethodHints: input.inputMethodHints
    property int textSize: 15
    property bool bold: false
    property real letterSpacing: 0
    property bool centered: false
    signal accepted()

    implicitHeight: 60
    radius: LkTheme.inputRadius
    color: LkColors.card
    border.width: input.activeFocus ? 2 : 1
    border.color: input.activeFocus ? LkTheme.accent : LkColors.border

    LkIcon {
        id: lead
        visible: box.iconName.length > 0
        name: box.iconName
        size: 20
        color: LkColors.muted
        anchors.left: parent.left
        anchors.leftMargin: 14
        anchors.verticalCenter: parent.verticalCenter
    }
    LkText {
        id: caption
        text: box.label
        font.pixelSize: 12
        color: input.activeFocus ? LkTheme.accent : LkColors.muted
        anchors.left: lead.visible ? lead.right : parent.left
        anchors.leftMargin: lead.visible ? 12 : 14
        anchors.right: parent.right
        anchors.rightMargin: 14
        anchors.top: parent.top
        anchors.topMargin: 8
        elide: Text.ElideRight
    }
    TextField {
        id: input
        anchors.left: caption.left
        anchors.right: caption.right
        anchors.top: caption.bottom
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 4
        leftPadding: 0
        rightPadding: 0
        topPadding: 0
        bottomPadding: 0
        color: LkTheme.text
        selectionColor: LkTheme.accent
        selectedTextColor: "white"
        font.pixelSize: box.textSize
        font.bold: box.bold
        font.letterSpacing: box.letterSpacing
        horizontalAlignment: box.centered ? TextInput.AlignHCenter : TextInput.AlignLeft
        verticalAlignment: TextInput.AlignVCenter
        background: Item {}
        onAccepted: box.accepted()
        // The field is known by its label; the hint tells what goes in.
        Accessible.name: box.label
        Accessible.description: box.errorText.length > 0 ? box.errorText : box.hint

        // The hint in the field's own font and alignment (the style's placeholder drops it when
        // the text is centred).
        LkText {
            anchors.fill: parent
            visible: input.text.length === 0 && input.preeditText.length === 0
            text: box.hint
            color: "#66666A"
            font: input.font
            horizontalAlignment: input.horizontalAlignment
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
    }
}
