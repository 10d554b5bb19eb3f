/*
 * Registers the bundled icon font with Qt's font database.
 */
#include "core/icon_font.h"

#include <QFontDatabase>
#include <QString>

bool loadIconFont() {
    return QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/MaterialIcons-Regular.ttf")) >= 0;
}
