import QtQuick
import Larkspire

// One glyph of the icon font; `name` is a glyph of Icons.
Text {
    property string name
    property int size: 24
    text: name
    textFormat: Text.PlainText
    font.family: Icons.family
    font.pixelSize: size
    color: LkTheme.text
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    width: size
    height: size
    // A glyph's name is no text for a reader; the control around it carries the name.
    Accessible.ignored: true
}
