#pragma once

#include <QString>

#include "core/app_error.h"

// The user text of a failure, from the keyword table; `text` is the error's text form.
QString vpnUserMessage(const QString& text);
QString vpnUserMessage(const AppError& error);
