#include "core/keyboard_support.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQuickItem>
#include <algorithm>

namespace {

// Room left above and below a revealed control, so its focus mark shows whole.
constexpr qreal kRevealMargin = 8;

bool isReturn(const QKeyEvent* key) {
    return key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
}

// Moves `flickable`'s view along one axis until [start, end) of its content is inside it.
void revealSpan(QQuickItem* flickable, const char* position, const char* origin, const char* extent,
                qreal viewSize, qreal start, qreal end) {
    const qreal now = flickable->property(position).toReal();
    const qreal first = flickable->property(origin).toReal();
    const qreal last = std::max(first, first + flickable->property(extent).toReal() - viewSize);
    qreal wanted = now;
    if (end + kRevealMargin > now + viewSize) wanted = end + kRevealMargin - viewSize;
    if (start - kRevealMargin < wanted) wanted = start - kRevealMargin;
    wanted = std::clamp(wanted, first, last);
    if (wanted != now) flickable->setProperty(position, wanted);
}

}  // namespace

KeyboardSupport::KeyboardSupport(QQuickWindow* window) : window_(window) {
    window->installEventFilter(this);
    connect(window, &QQuickWindow::activeFocusItemChanged, this, &KeyboardSupport::focusChanged);
}

KeyboardSupport::~KeyboardSupport() {
    stopFollowing();
    if (window_) window_->removeEventFilter(this);
}

bool KeyboardSupport::eventFilter(QObject* watched, QEvent* event) {
    if (watched != window_ || (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease))
        return QObject::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    QQuickItem* focus = window_->activeFocusItem();
    if (!focus) return false;

    if (isReturn(key) && focus->inherits("QQuickAbstractButton")) {
        // The controls press and release on Space only; Return is the same key for a button here.
        if (key->isAutoRepeat()) return true;
        QKeyEvent space(key->type(), Qt::Key_Space, key->modifiers() & ~Qt::KeypadModifier,
                        QStringLiteral(" "));
        QCoreApplication::sendEvent(focus, &space);
        return true;
    }

    const bool tab = key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier);
    const bool backtab = key->key() == Qt::Key_Backtab || (key->key() == Qt::Key_Tab && !tab);
    if ((tab || backtab) && !(key->modifiers() & Qt::ControlModifier) && focus->inherits("QQuickTextEdit")) {
        if (event->type() == QEvent::KeyPress) {
            QQuickItem* next = focus->nextItemInFocusChain(tab);
            if (next && next != focus)
                next->forceActiveFocus(tab ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        }
        return true;
    }
    return false;
}

void KeyboardSupport::focusChanged() {
    stopFollowing();
    revealFocusItem();
    QQuickItem* focus = window_ ? window_->activeFocusItem() : nullptr;
    if (!focus || focus == window_->contentItem()) return;
    // A page's layout can still move after the reveal (a panel above opening over 200 ms): each
    // page that holds the control is watched so the control stays in view once it has settled.
    for (QQuickItem* p = focus->parentItem(); p; p = p->parentItem()) {
        if (!p->inherits("QQuickFlickable")) continue;
        Followed f;
        f.page = p;
        f.placed = QPointF(p->property("contentX").toReal(), p->property("contentY").toReal());
        f.watches << connect(p, SIGNAL(contentHeightChanged()), this, SLOT(layoutMoved()))
                  << connect(p, SIGNAL(contentWidthChanged()), this, SLOT(layoutMoved()));
        followed_ << f;
    }
}

void KeyboardSupport::layoutMoved() {
    if (revealQueued_) return;
    revealQueued_ = true;
    // Once the layout of this frame is done: the control's place is final only then.
    QMetaObject::invokeMethod(
        this,
        [this] {
            revealQueued_ = false;
            for (const Followed& f : followed_) {
                const QPointF now(f.page ? f.page->property("contentX").toReal() : 0,
                                  f.page ? f.page->property("contentY").toReal() : 0);
                // The person scrolled since: their view is left where they put it.
                if (!f.page || now != f.placed) {
                    stopFollowing();
                    return;
                }
            }
            revealFocusItem();
            for (Followed& f : followed_)
                f.placed =
                    QPointF(f.page->property("contentX").toReal(), f.page->property("contentY").toReal());
        },
        Qt::QueuedConnection);
}

void KeyboardSupport::stopFollowing() {
    for (const Followed& f : followed_) {
        for (const QMetaObject::Connection& c : f.watches) disconnect(c);
    }
    followed_.clear();
}

void KeyboardSupport::revealFocusItem() {
    QQuickItem* focus = window_ ? window_->activeFocusItem() : nullptr;
    if (!focus || focus == window_->contentItem()) return;
    // Innermost page first: a row in a sideways strip of chips inside a scrolled page moves both.
    for (QQuickItem* p = focus->parentItem(); p; p = p->parentItem()) {
        if (!p->inherits("QQuickFlickable")) continue;
        auto* content = p->property("contentItem").value<QQuickItem*>();
        if (!content) continue;
        const QRectF r = focus->mapRectToItem(content, QRectF(0, 0, focus->width(), focus->height()));
        revealSpan(p, "contentY", "originY", "contentHeight", p->height(), r.top(), r.bottom());
        revealSpan(p, "contentX", "originX", "contentWidth", p->width(), r.left(), r.right());
    }
}
