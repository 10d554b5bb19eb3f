import QtQuick
import Larkspire

// Every text of the app: plain text only, so outside text is never read as markup.
Text {
    textFormat: Text.PlainText
    color: LkTheme.text
    font.pixelSize: 14
}
