#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>

class Preferences;
class Router;

// One introduction page.
struct OnboardingPage {
    QString image;
    QColor accent;
    QString label;
    QString title;
    QString body;
};

const QList<OnboardingPage>& onboardingPages();

// Black or white, whichever reads better on `fill` (WCAG relative luminance).
QColor contrastingTextColor(const QColor& fill);

// The onboarding screen's model: the page shown and the two ways out (skip and the last page).
class OnboardingModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantList pages READ pages CONSTANT)
    Q_PROPERTY(int currentIndex READ currentIndex WRITE setCurrentIndex NOTIFY currentIndexChanged)
    Q_PROPERTY(bool lastPage READ lastPage NOTIFY currentIndexChanged)
    Q_PROPERTY(QColor accent READ accent NOTIFY currentIndexChanged)
    Q_PROPERTY(QColor buttonTextColor READ buttonTextColor NOTIFY currentIndexChanged)
    Q_PROPERTY(QString buttonText READ buttonText NOTIFY currentIndexChanged)
public:
    explicit OnboardingModel(QObject* parent = nullptr);
    OnboardingModel(Preferences* prefs, Router* router, QObject* parent = nullptr);

    QVariantList pages() const;
    int currentIndex() const { return index_; }
    // A swipe by hand lands here too.
    void setCurrentIndex(int index);
    bool lastPage() const { return index_ == onboardingPages().size() - 1; }
    QColor accent() const;
    QColor buttonTextColor() const { return contrastingTextColor(accent()); }
    QString buttonText() const;

    // The main button: the next page, or on the last page the end of the onboarding.
    Q_INVOKABLE void advance();
    // "Skip" and "Get Started": sets the onboarding flag, then goes to "/login".
    Q_INVOKABLE void finish();

signals:
    void currentIndexChanged();

private:
    Preferences* prefs_;
    Router* router_;
    int index_ = 0;
};
