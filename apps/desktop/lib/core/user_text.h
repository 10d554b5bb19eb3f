#pragma once

#include <QString>

// Whether a failure's text may be shown to a person as it is: a sentence, not a program's word.
// False for texts that carry an exception class, an identifier of the code (`snake_case`), an
// address or port, a URL, JSON or an error number.
bool readsAsSentence(const QString& text);
