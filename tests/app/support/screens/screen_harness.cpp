/*
 * Runs the real app window against a chosen backend, with preferences and the session file kept in
 * a temporary folder of its own. The constructor builds the preferences, backend client and
 * router, hands them to QmlInstance, and only then creates the app, so its screens find them when
 * they load. Every wait polls once per drawn frame (waitFrame) until a deadline. A click first
 * waits for the window to be ready, then scrolls the target into view and waits until its centre
 * holds still inside the visible area, and only then sends the click.
 */
#include "support/screens/screen_harness.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <optional>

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
    // The router asks the backend whether a user is signed in, so backend_ must exist before the
    // router is made.
    router_ = std::make_unique<Router>([this] { return backend_->signedIn(); });
    // Each sign-in or sign-out makes the router work out its location again.
    QObject::connect(backend_.get(), &BackendClient::authStateChanged, router_.get(), &Router::refresh);
    QmlInstance<Preferences>::set(prefs_.get());
    QmlInstance<BackendClient>::set(backend_.get());
    QmlInstance<Router>::set(router_.get());
    // The app is made last, after the three instances are set, because its screens look them up.
    app_ = std::make_unique<TrayAwareApp>();
}

// The app goes first, so the instances stay set for as long as anything in it is alive.
ScreenHarness::~ScreenHarness() {
    app_.reset();
    QmlInstance<Router>::set(nullptr);
    QmlInstance<BackendClient>::set(nullptr);
    QmlInstance<Preferences>::set(nullptr);
}

bool ScreenHarness::start() {
    if (!app_->start()) return false;
    return waitWindowReady();
}

// atItsSize holds when the window is exposed, has a non-empty size, has the size it asked for if
// it is fixed-size, and its content item has been laid out to that size.
bool ScreenHarness::waitWindowReady(int timeoutMs) const {
    QQuickWindow* w = window();
    const auto atItsSize = [w] {
        const QSize size = w->size();
        const bool fixed = w->minimumSize() == w->maximumSize();
        return w->isExposed() && !size.isEmpty() && (!fixed || size == w->minimumSize()) &&
               w->contentItem()->size() == QSizeF(size);
    };
    // Under load the window system's answers (exposure, the final geometry) come late, and a
    // window manager may still move or resize the window after it was first shown.
    QDeadlineTimer deadline(timeoutMs);
    std::optional<QRect> seen;
    // True only when two passes in a row find the window at its size with the same geometry. For
    // example, the first such pass records the geometry and waits a frame; if the window manager
    // moves the window meanwhile, the next pass records the new geometry and waits again.
    while (!deadline.hasExpired()) {
        if (!w->isExposed()) {
            (void)QTest::qWaitForWindowExposed(w, int(std::max<qint64>(1, deadline.remainingTime())));
            continue;
        }
        if (atItsSize() && seen == w->geometry()) return true;
        seen = atItsSize() ? std::optional<QRect>(w->geometry()) : std::nullopt;
        waitFrame();
    }
    return false;
}

// Checks the item's own QObject children first, then descends depth-first into its child items.
// Invisible subtrees are skipped, so a hidden screen's models are never returned.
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

// Polls once per frame and returns null when the deadline passes first.
QQuickItem* ScreenHarness::waitItem(const QString& name, int timeoutMs) const {
    QDeadlineTimer deadline(timeoutMs);
    QQuickItem* hit = item(name);
    while (!hit && !deadline.hasExpired()) {
        waitFrame();
        hit = item(name);
    }
    return hit;
}

// Only the nearest flickable ancestor is considered; the method returns as soon as it reaches one.
bool ScreenHarness::scrollIntoView(QQuickItem* target) const {
    // As a user would: scroll the nearest flickable until the whole item is on screen.
    for (QQuickItem* p = target->parentItem(); p; p = p->parentItem()) {
        if (!p->inherits("QQuickFlickable")) continue;
        QQuickItem* content = p->property("contentItem").value<QQuickItem*>();
        if (!content) return false;
        const QRectF r = target->mapRectToItem(content, QRectF(0, 0, target->width(), target->height()));
        const qreal y = p->property("contentY").toReal();
        const qreal maxY = std::max<qreal>(0, p->property("contentHeight").toReal() - p->height());
        qreal wanted = y;
        // Example: a view 400 high at contentY 0 and an item from 500 to 540 gives 540 - 400 + 8 =
        // 148. An item from 100 to 600 first gives 208, then the top check wins with 92, so the
        // top of a tall item stays visible.
        if (r.bottom() > y + p->height()) wanted = r.bottom() - p->height() + 8;
        if (r.top() < wanted) wanted = r.top() - 8;
        wanted = std::clamp<qreal>(wanted, 0, maxY);
        // False when no scroll is needed, or when clamping leaves the position where it already
        // is.
        if (wanted == y) return false;
        p->setProperty("contentY", wanted);
        waitFrame();
        return true;
    }
    return false;
}

QRectF ScreenHarness::visibleArea(QQuickItem* target) const {
    QRectF area(QPointF(0, 0), window()->size());
    // Intersects the window's rectangle with the scene rectangle of each clipping or flickable
    // ancestor, stopping below the content item. The result is empty when they do not overlap.
    for (QQuickItem* p = target->parentItem(); p && p != window()->contentItem(); p = p->parentItem()) {
        if (p->clip() || p->inherits("QQuickFlickable"))
            area &= p->mapRectToScene(QRectF(0, 0, p->width(), p->height()));
    }
    return area;
}

void ScreenHarness::click(QQuickItem* target) const {
    if (!target) {
        ADD_FAILURE() << "click: no item to click";
        return;
    }
    if (!waitWindowReady()) {
        ADD_FAILURE() << "click: the window never got exposed at its size";
        return;
    }
    // A page still sliding in, a group still opening or a list still moving would take the click
    // somewhere else, or outside the window: wait until the target, scrolled into view, stands
    // still for one frame where it can be seen, as a user's eye would. A list's height (and so how
    // far it scrolls) may change while it settles, so each pass scrolls again.
    QPointer<QQuickItem> guard(target);
    const auto centreOf = [&] {
        return target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    };
    std::optional<QPointF> centre;
    QDeadlineTimer deadline(20000);
    // centre starts empty, so the first pass can never break. The loop ends only once the centre
    // matches the previous pass, which is one frame of standing still.
    for (;;) {
        const bool moved = scrollIntoView(target);
        // Scrolling and waitFrame both run the event loop, where the target may be deleted, so
        // guard is checked after each.
        if (!guard) {
            ADD_FAILURE() << "click: the item went away before it could be clicked";
            return;
        }
        const QPointF now = centreOf();
        if (!moved && centre == now && target->isVisible() && visibleArea(target).contains(now)) break;
        if (deadline.hasExpired()) {
            ADD_FAILURE() << "click: " << target->objectName().toStdString() << " never stood still inside "
                          << "the window: its centre is at " << now.x() << ", " << now.y() << ", the window "
                          << window()->width() << "x" << window()->height();
            return;
        }
        centre = now;
        waitFrame();
        if (!guard) {
            ADD_FAILURE() << "click: the item went away before it could be clicked";
            return;
        }
    }
    // The click lands on the centre rounded to whole pixels, in window coordinates.
    QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, centre->toPoint());
}

void ScreenHarness::type(const QString& text) const {
    // Each character becomes one key click with its Latin-1 code.
    for (const QChar c : text) QTest::keyClick(window(), c.toLatin1());
}

void ScreenHarness::pressEnter() const {
    QTest::keyClick(window(), Qt::Key_Return);
}

bool ScreenHarness::waitLocation(const QString& path, int timeoutMs) const {
    if (router_->location() == path) return true;
    // Each wake-up checks the location again, because the signal also fires for locations other
    // than `path`.
    QSignalSpy spy(router_.get(), &Router::locationChanged);
    QDeadlineTimer deadline(timeoutMs);
    while (router_->location() != path && !deadline.hasExpired()) spy.wait(int(deadline.remainingTime()));
    return router_->location() == path;
}

void ScreenHarness::waitFrame() const {
    // The spy is connected before the update is requested, so the frame swap cannot be missed.
    // After 1 s the method returns even if no frame came.
    QSignalSpy spy(window(), &QQuickWindow::frameSwapped);
    window()->requestUpdate();
    spy.wait(1000);
}

QString ScreenHarness::text(const QString& name) const {
    QQuickItem* hit = item(name);
    // Empty when there is no such item or it has no text property.
    return hit ? hit->property("text").toString() : QString();
}

}  // namespace screentest
