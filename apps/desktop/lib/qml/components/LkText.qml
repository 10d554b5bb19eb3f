import QtQuick
import Larkspire

// Every text of the app: plain text only, so outside text is never read as markup.
Text {
    textFormat: Text.PlainText
    color: LkTheme.text
    font.pixelSize: 14
    // Screen readers (and the UI tests) read what a text shows.
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
