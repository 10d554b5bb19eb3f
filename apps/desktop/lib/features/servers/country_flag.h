#pragma once

#include <QtQml/qqmlregistration.h>

#include <QImage>
#include <QQuickPaintedItem>
#include <QString>

// The packaged flag picture of a two-letter country code, or a null image when there is none.
QImage countryFlagImage(const QString& code);
bool hasCountryFlag(const QString& code);

// A country's flag drawn with rounded corners (the software renderer clips no image to a radius).
class CountryFlag : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY codeChanged)
    Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY radiusChanged)
public:
    explicit CountryFlag(QQuickItem* parent = nullptr);

    QString code() const { return code_; }
    void setCode(const QString& code);
    qreal radius() const { return radius_; }
    void setRadius(qreal r);

    void paint(QPainter* painter) override;

signals:
    void codeChanged();
    void radiusChanged();

private:
    QString code_;
    QImage image_;
    qreal radius_ = 3;
};
