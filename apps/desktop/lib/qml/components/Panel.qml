import QtQuick
import Larkspire

// The shared panel look: the card colour, a 1-pixel border in the border colour, corner radius 14.
Rectangle {
    color: LkColors.card
    border.width: 1
    border.color: LkColors.border
    radius: 14
}
