/*
 * Loads a packaged flag image from ":/assets/flags/<code>.png", with the code trimmed and
 * lower-cased, and paints it in a QML item clipped to a rounded rectangle. The image is loaded
 * once for each code change, not at each paint.
 */
#include "features/servers/country_flag.h"

#include <QFile>
#include <QPainter>
#include <QPainterPath>

namespace {

QString _flagPath(const QString& code) {
    return QStringLiteral(":/assets/flags/%1.png").arg(code.trimmed().toLower());
}

}  // namespace

QImage countryFlagImage(const QString& code) {
    // A code of any other length returns a null image without touching the resources, and paint
    // then draws nothing.
    if (code.trimmed().size() != 2) return {};
    return QImage(_flagPath(code));
}

bool hasCountryFlag(const QString& code) {
    return code.trimmed().size() == 2 && QFile::exists(_flagPath(code));
}

CountryFlag::CountryFlag(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

void CountryFlag::setCode(const QString& code) {
    if (code == code_) return;
    code_ = code;
    image_ = countryFlagImage(code);
    emit codeChanged();
    update();
}

void CountryFlag::setRadius(qreal r) {
    if (qFuzzyCompare(r, radius_)) return;
    radius_ = r;
    emit radiusChanged();
    update();
}

void CountryFlag::paint(QPainter* painter) {
    if (image_.isNull()) return;
    const QRectF box(0, 0, width(), height());
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(box, radius_, radius_);
    painter->setClipPath(clip);
    painter->drawImage(box, image_);
}
