import QtQuick
import Larkspire

// The keyboard focus mark of every control: an outline in the accent colour, as the text fields
// show theirs. It follows the control's `visualFocus` (focus that came from the keyboard).
Rectangle {
    // The control it marks (its parent unless told) and how far the outline stands out of it.
    property Item control: parent
    property real outset: 3
    anchors.fill: control
    anchors.margins: -outset
    radius: 8
    color: "transparent"
    border.width: 2
    border.color: LkTheme.accent
    visible: control.visualFocus === true
    z: 100
}
