#include "support/screens/keyboard_walk.h"

#include <QImage>
#include <QQuickWindow>
#include <QSet>
#include <QTest>
#include <algorithm>
#include <functional>

namespace screentest {
namespace {

// A whole round of the focus chain of any page is shorter than this.
constexpr int kMaxStops = 120;

bool isControlRole(QAccessible::Role role) {
    switch (role) {
        case QAccessible::Button:
        case QAccessible::CheckBox:
        case QAccessible::RadioButton:
        case QAccessible::PageTab:
        case QAccessible::EditableText:
        case QAccessible::ButtonMenu:
        case QAccessible::ComboBox:
        case QAccessible::ListItem:
        case QAccessible::MenuItem:
        case QAccessible::Link:
        case QAccessible::Slider:
        case QAccessible::SpinBox:
            return true;
        default:
            return false;
    }
}

QString nameOf(QQuickItem* item) {
    for (QQuickItem* p = item; p; p = p->parentItem()) {
        if (!p->objectName().isEmpty()) return p->objectName();
    }
    return QStringLiteral("(unnamed)");
}

QString describeNode(QAccessibleInterface* a) {
    QObject* o = a->object();
    auto* item = qobject_cast<QQuickItem*>(o);
    return QStringLiteral("%1 [%2]")
        .arg(item ? nameOf(item) : QStringLiteral("?"))
        .arg(int(a->role()), 0, 16);
}

// Whether `item` and all its parents are shown.
bool shown(const QQuickItem* item) {
    return item && item->isVisible() && item->opacity() > 0;
}

// The attached Accessible object's "ignored" (the glyphs of the icon font say it).
bool ignoredForReaders(const QQuickItem* item) {
    for (QObject* child : item->children()) {
        if (QByteArray(child->metaObject()->className()).contains("AccessibleAttached"))
            return child->property("ignored").toBool();
    }
    return false;
}

}  // namespace

QQuickItem* KeyboardWalk::focused() const {
    return h_.window()->activeFocusItem();
}

void KeyboardWalk::press(Qt::Key key, Qt::KeyboardModifiers modifiers) const {
    QTest::keyClick(h_.window(), key, modifiers);
    h_.waitFrame();
}

QQuickItem* KeyboardWalk::tab(bool back) const {
    if (back) {
        press(Qt::Key_Backtab, Qt::ShiftModifier);
    } else {
        press(Qt::Key_Tab);
    }
    // A reveal moves the page: draw once more so the grab sees where it came to rest.
    h_.waitFrame();
    return focused();
}

FocusStop KeyboardWalk::describe(QQuickItem* item) const {
    FocusStop stop;
    stop.item = item;
    if (!item) return stop;
    stop.objectName = nameOf(item);
    if (QAccessibleInterface* a = QAccessible::queryAccessibleInterface(item)) {
        stop.role = a->role();
        stop.name = a->text(QAccessible::Name);
    }

    // Where the control sits in its page, and whether the pages that hold it show it whole.
    QRectF scene = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    QPointF scroll;
    stop.inView = true;
    for (QQuickItem* p = item->parentItem(); p; p = p->parentItem()) {
        if (!p->inherits("QQuickFlickable")) continue;
        if (!stop.page) stop.page = p;
        scroll += QPointF(p->property("contentX").toReal(), p->property("contentY").toReal());
        const QRectF view = p->mapRectToScene(QRectF(0, 0, p->width(), p->height()));
        if (!view.adjusted(-1, -1, 1, 1).contains(scene)) stop.inView = false;
    }
    stop.documentRect = scene.translated(scroll);
    stop.sceneRect = scene;

    // The focus mark: the window with the focus here against the same window without it.
    const QImage withFocus = h_.window()->grabWindow();
    const Qt::FocusReason reason = Qt::TabFocusReason;
    // Away from it: each item that holds the focus on the way up lets it go.
    for (QQuickItem* p = item; p && p->hasActiveFocus(); p = p->parentItem()) p->setFocus(false);
    h_.waitFrame();
    const QImage without = h_.window()->grabWindow();
    item->forceActiveFocus(reason);
    h_.waitFrame();
    if (withFocus.size() == without.size() && !withFocus.isNull()) {
        const qreal dpr = withFocus.devicePixelRatio();
        const QRect near =
            QRectF(scene.topLeft() * dpr, scene.size() * dpr).toAlignedRect().adjusted(-24, -24, 24, 24) &
            withFocus.rect();
        for (int y = near.top(); y <= near.bottom() && !stop.markShown; ++y) {
            for (int x = near.left(); x <= near.right(); ++x) {
                if (withFocus.pixel(x, y) != without.pixel(x, y)) {
                    stop.markShown = true;
                    break;
                }
            }
        }
    }
    return stop;
}

QQuickItem* KeyboardWalk::tabTo(const QString& objectName) const {
    auto matches = [&](QQuickItem* item) {
        for (QQuickItem* p = item; p; p = p->parentItem()) {
            if (p->objectName() == objectName) return true;
        }
        return false;
    };
    if (QQuickItem* now = focused(); now && matches(now)) return now;
    for (int i = 0; i < kMaxStops; ++i) {
        QQuickItem* now = tab();
        if (now && matches(now)) return now;
    }
    return nullptr;
}

QList<FocusStop> KeyboardWalk::walkRound(const QString& screen, QStringList& problems) const {
    QList<FocusStop> stops;
    QQuickItem* first = focused();
    if (!first || first == h_.window()->contentItem()) {
        problems << screen + QStringLiteral(": nothing has the focus when the page opens");
        first = tab();
        if (!first) return stops;
    }
    QQuickItem* now = first;
    // The round starts where the focus is, so it wraps from the page's end to its start once.
    int wraps = 0;
    for (int i = 0; i < kMaxStops; ++i) {
        FocusStop stop = describe(now);
        const QString where = screen + QStringLiteral(": ") + stop.objectName;
        if (stop.name.trimmed().isEmpty()) problems << where + QStringLiteral(" has no name");
        if (!isControlRole(stop.role)) problems << where + QStringLiteral(" has no control role");
        if (!stop.markShown) problems << where + QStringLiteral(" shows no focus mark");
        if (!stop.inView) problems << where + QStringLiteral(" is focused out of view");
        if (!stops.isEmpty()) {
            // Reading order: a stop never starts above the one before it (rows go left to right),
            // in the page both scroll in, else in the window.
            const FocusStop& last = stops.last();
            const bool samePage = last.page == stop.page;
            const QRectF& before = samePage ? last.documentRect : last.sceneRect;
            const QRectF& here = samePage ? stop.documentRect : stop.sceneRect;
            if (here.center().y() < before.top() - 1 && ++wraps > 1)
                problems << where + QStringLiteral(" comes before ") + last.objectName +
                                QStringLiteral(" in reading order");
        }
        stops << stop;
        now = tab();
        if (!now || now == first) break;
        if (std::any_of(stops.begin(), stops.end(), [now](const FocusStop& s) { return s.item == now; })) {
            problems << screen + QStringLiteral(": the focus went round without its first control");
            break;
        }
    }
    // Shift+Tab from the first stop goes back to the last one.
    if (stops.size() > 1 && tab(true) != stops.last().item)
        problems << screen + QStringLiteral(": Shift+Tab does not go back to ") + stops.last().objectName;
    if (stops.size() > 1) tab();
    return stops;
}

QStringList KeyboardWalk::audit(const QString& screen) const {
    QStringList problems;
    QSet<QString> said;
    QAccessibleInterface* root = QAccessible::queryAccessibleInterface(h_.window());
    if (!root) return {screen + QStringLiteral(": the window has no accessibility tree")};

    std::function<void(QAccessibleInterface*, int)> walk = [&](QAccessibleInterface* a, int depth) {
        if (!a || depth > 60) return;
        const QAccessible::State state = a->state();
        if (state.invisible) return;
        const QString name = a->text(QAccessible::Name);
        said.insert(name);
        said.insert(a->text(QAccessible::Description));
        if (isControlRole(a->role()) && name.trimmed().isEmpty())
            problems << screen + QStringLiteral(": a control without a name: ") + describeNode(a);
        for (int i = 0; i < a->childCount(); ++i) walk(a->child(i), depth + 1);
    };
    walk(root, 0);

    // Every text on screen is read out: as a text of its own or inside a control's name.
    std::function<void(QQuickItem*)> texts = [&](QQuickItem* item) {
        if (!shown(item)) return;
        if (item->inherits("QQuickText") && !ignoredForReaders(item)) {
            const QString text = item->property("text").toString();
            const bool found =
                text.trimmed().isEmpty() ||
                std::any_of(said.begin(), said.end(), [&text](const QString& s) { return s.contains(text); });
            if (!found)
                problems << screen + QStringLiteral(": text not in the tree: \"") + text + QLatin1Char('"');
        }
        for (QQuickItem* child : item->childItems()) texts(child);
    };
    texts(h_.window()->contentItem());
    return problems;
}

}  // namespace screentest
