/*
 * Holds the fixed list of introduction pages and a model that tracks the index of the shown page,
 * deriving the accent, the button text and the button text colour from it. advance steps forward
 * until the last page, where it calls finish, which sets the onboarding flag in preferences and
 * routes to "/login". Every derived property shares the one currentIndexChanged signal.
 */
#include "features/onboarding/onboarding_model.h"

#include <QVariantMap>
#include <algorithm>
#include <cmath>

#include "core/preferences.h"
#include "core/router.h"
#include "features/common/app_objects.h"

const QList<OnboardingPage>& onboardingPages() {
    // Built once, at the first call; the image paths are relative, and pages() puts qrc:/ in front
    // of them.
    static const QList<OnboardingPage> pages = {
        {QStringLiteral("assets/images/onboarding/privacy.png"), QColor::fromRgba(0xFFE11D2A),
         QStringLiteral("PRIVACY"), QStringLiteral("Browse without being watched."),
         QStringLiteral("Every byte you send is wrapped in WireGuard encryption. Your ISP, your café Wi-Fi, "
                        "the airport hotspot — none of them see where you go or what you do.")},
        {QStringLiteral("assets/images/onboarding/speed.png"), QColor::fromRgba(0xFF3DD68C),
         QStringLiteral("SPEED"), QStringLiteral("One tap. Anywhere in the world."),
         QStringLiteral("Switch regions in a second. Modern WireGuard means privacy without the slowdown — "
                        "stream, call, and game like nothing changed, except who can see you.")},
        {QStringLiteral("assets/images/onboarding/no_log.png"), QColor::fromRgba(0xFFE11D2A),
         QStringLiteral("NO-LOG"), QStringLiteral("A strict no-log promise we can prove."),
         QStringLiteral(
             "We don't store the sites you visit, the DNS queries you make, or the content of your "
             "traffic. The only thing we keep is what we need to keep the lights on — and even "
             "that, briefly.")},
    };
    return pages;
}

QColor contrastingTextColor(const QColor& fill) {
    // Linearises each sRGB channel in 0..1; for example 0.5 gives (0.555 / 1.055)^2.4, about 0.21.
    auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    const double l =
        0.2126 * channel(fill.redF()) + 0.7152 * channel(fill.greenF()) + 0.0722 * channel(fill.blueF());
    // Contrast against black is (l + 0.05) / 0.05, against white 1.05 / (l + 0.05).
    return (l + 0.05) / 0.05 > 1.05 / (l + 0.05) ? QColor(Qt::black) : QColor(Qt::white);
}

OnboardingModel::OnboardingModel(QObject* parent)
    : OnboardingModel(appobjects::preferences(), appobjects::router(), parent) {}

OnboardingModel::OnboardingModel(Preferences* prefs, Router* router, QObject* parent)
    : QObject(parent), prefs_(prefs), router_(router) {}

QVariantList OnboardingModel::pages() const {
    QVariantList out;
    for (const OnboardingPage& p : onboardingPages()) {
        out.append(QVariantMap{{QStringLiteral("image"), QStringLiteral("qrc:/") + p.image},
                               {QStringLiteral("accent"), p.accent},
                               {QStringLiteral("label"), p.label},
                               {QStringLiteral("title"), p.title},
                               {QStringLiteral("body"), p.body}});
    }
    return out;
}

void OnboardingModel::setCurrentIndex(int index) {
    // An index past either end is pulled back to the first or last page, so -1 becomes 0; an index
    // equal to the current one emits nothing.
    const int clamped = std::clamp(index, 0, static_cast<int>(onboardingPages().size()) - 1);
    if (clamped == index_) return;
    index_ = clamped;
    emit currentIndexChanged();
}

QColor OnboardingModel::accent() const {
    return onboardingPages().at(index_).accent;
}

QString OnboardingModel::buttonText() const {
    return lastPage() ? QStringLiteral("Get Started") : QStringLiteral("Continue");
}

void OnboardingModel::advance() {
    if (lastPage()) {
        finish();
    } else {
        setCurrentIndex(index_ + 1);
    }
}

void OnboardingModel::finish() {
    // Each step is skipped when its object is null.
    if (prefs_) prefs_->finishOnboarding();
    if (router_) router_->go(QStringLiteral("/login"));
}
