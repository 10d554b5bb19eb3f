/*
 * Screens a failure's text with one regular expression that is built once; a match on any
 * technical pattern rejects the text.
 */
#include "core/user_text.h"

#include <QRegularExpression>

bool readsAsSentence(const QString& text) {
    static const QRegularExpression technical(QStringLiteral(
        R"(\b[A-Za-z]+(Exception|Error)\b|\b[a-z][a-z0-9]*_[a-z0-9_]+\b|\b(address|port|uri)\s*=|://|[{}]|)"
        R"(\b\d{1,3}(\.\d{1,3}){3}\b|\b(error|status) \d+|\b0x[0-9A-Fa-f]+\b)"));
    const QString trimmed = text.trimmed();
    // Empty or whitespace-only text is rejected too.
    return !trimmed.isEmpty() && !technical.match(trimmed).hasMatch();
}
