#include "support/screens/screen_harness.h"

#include <QDeadlineTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>

#include "core/qml_instance.h"
#include "probe/app_probe.h"

namespace screentest {

ScreenHarness::ScreenHarness(const QUrl& backendUrl) {
    prefs_ = std::make_unique<Preferences>(tmp_.filePath(QStringLiteral("prefs.ini")));
    BackendClient::Config cfg;
    cfg.baseUrl = backendUrl;
    cfg.publishableKey = QStringLiteral("dev-publishable-key");
    cfg.sessionFile = tmp_.filePath(QStringLiteral("session.json"));
    cfg.requestTimeoutMs = 10000;
    backend_ = std::make_unique<BackendClient>(cfg);
    router_ = std::make_unique<Router>([this] { return backend_->signedIn(); });
    QObject::connect(backend_.get(), &BackendClient::authStateChanged, router_.get(), &Router::refresh);
    QmlInstance<Preferences>::set(prefs_.get());
    QmlInstance<BackendClient>::set(backend_.get());
    QmlInstance<Router>::set(router_.get());
    app_ = std::make_unique<TrayAwareApp>();
}

ScreenHarness::~ScreenHarness() {
    app_.reset();
    QmlInstance<Router>::set(nullptr);
    QmlInstance<BackendClient>::set(nullptr);
    QmlInstance<Preferences>::set(nullptr);
}

bool ScreenHarness::start() {
    if (!app_->start()) return false;
    return QTest::qWaitForWindowExposed(app_->window());
}

QObject* ScreenHarness::findModel(QQuickItem* root, const QMetaObject& type) {
    if (!root || !root->isVisible()) return nullptr;
    for (QObject* child : root->children()) {
        if (child->metaObject()->inherits(&type)) return child;
    }
    for (QQuickItem* child : root->childItems()) {
        if (QObject* hit = findModel(child, type)) return hit;
    }
    return nullptr;
}

QQuickItem* ScreenHarness::item(const QString& name) const {
    return findVisibleItem(window()->contentItem(), name);
}

QQuickItem* ScreenHarness::waitItem(const QString& name, int timeoutMs) const {
    QDeadlineTimer deadline(timeoutMs);
    QQuickItem* hit = item(name);
    while (!hit && !deadline.hasExpired()) {
        waitFrame();
        hit = item(name);
    }
    return hit;
}

void ScreenHarness::scrollIntoView(QQuickItem* target) const {
    // As a user would: scroll the nearest flickable until the whole item is on screen.
    for (QQuickItem* p = target->parentItem(); p; p = p->parentItem()) {
        if (!p->inherits("QQuickFlickable")) continue;
        QQuickItem* content = p->property("contentItem").value<QQuickItem*>();
        if (!content) return;
        const QRectF r = target->mapRectToItem(content, QRectF(0, 0, target->width(), target->height()));
        const qreal y = p->property("contentY").toReal();
        const qreal maxY = std::max<qreal>(0, p->property("contentHeight").toReal() - p->height());
        qreal wanted = y;
        if (r.bottom() > y + p->height()) wanted = r.bottom() - p->height() + 8;
        if (r.top() < wanted) wanted = r.top() - 8;
        p->setProperty("contentY", std::clamp<qreal>(wanted, 0, maxY));
        waitFrame();
        return;
    }
}

void ScreenHarness::click(QQuickItem* target) const {
    if (!target) return;
    scrollIntoView(target);
    // A page still sliding in (or a list still moving) would take the click somewhere else: wait
    // until the target stands still for one frame, as a user's eye would.
    QPointer<QQuickItem> guard(target);
    auto centreOf = [&] { return target->mapToScene(QPointF(target->width() / 2, target->height() / 2)); };
    QPointF centre = centreOf();
    for (int i = 0; i < 100; ++i) {
        waitFrame();
        if (!guard) return;
        const QPointF now = centreOf();
        if (now == centre) break;
        centre = now;
    }
    QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

void ScreenHarness::type(const QString& text) const {
    for (const QChar c : text) QTest::keyClick(window(), c.toLatin1());
}

void ScreenHarness::pressEnter() const {
    QTest::keyClick(window(), Qt::Key_Return);
}

bool ScreenHarness::waitLocation(const QString& path, int timeoutMs) const {
    if (router_->location() == path) return true;
    QSignalSpy spy(router_.get(), &Router::locationChanged);
    QDeadlineTimer deadline(timeoutMs);
    while (router_->location() != path && !deadline.hasExpired()) spy.wait(int(deadline.remainingTime()));
    return router_->location() == path;
}

void ScreenHarness::waitFrame() const {
    QSignalSpy spy(window(), &QQuickWindow::frameSwapped);
    window()->requestUpdate();
    spy.wait(1000);
}

QString ScreenHarness::text(const QString& name) const {
    QQuickItem* hit = item(name);
    return hit ? hit->property("text").toString() : QString();
}

}  // namespace screentest
