#include "core/accessible_state.h"

#include <QAccessible>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QVariant>
#include <QWindow>

namespace {

// True while the factory below asks Qt's own factory for the interface it wraps.
bool askingQt = false;

// Qt Quick's own interface of an item or of its window, with a control's declared role and states
// and its box in the screen's pixels.
class ControlInterface : public QAccessibleInterface {
public:
    ControlInterface(QObject* object, QAccessibleInterface* inner)
        : object_(object), item_(qobject_cast<QQuickItem*>(object)), inner_(inner) {}
    ~ControlInterface() override {
        // The wrapped interface has an entry of its own in the cache; it goes with this one.
        if (inner_) QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(inner_));
    }

    bool isValid() const override { return object_ && inner_ && inner_->isValid(); }
    QObject* object() const override { return object_; }
    QWindow* window() const override { return inner_->window(); }
    QList<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(
        QAccessible::Relation match) const override {
        return inner_->relations(match);
    }
    QAccessibleInterface* focusChild() const override { return inner_->focusChild(); }
    // By the boxes below (the children's own, in the screen's pixels), topmost first.
    QAccessibleInterface* childAt(int x, int y) const override {
        for (int i = childCount() - 1; i >= 0; --i) {
            QAccessibleInterface* c = child(i);
            if (c && !c->state().invisible && c->rect().contains(x, y)) return c;
        }
        return nullptr;
    }
    QAccessibleInterface* parent() const override { return inner_->parent(); }
    QAccessibleInterface* child(int index) const override { return inner_->child(index); }
    int childCount() const override { return inner_->childCount(); }
    int indexOfChild(const QAccessibleInterface* child) const override { return inner_->indexOfChild(child); }
    QString text(QAccessible::Text t) const override { return inner_->text(t); }
    void setText(QAccessible::Text t, const QString& text) override { inner_->setText(t, text); }
    QRect rect() const override {
        // Qt Quick gives the item's own size, without the scale of the items around it (the
        // window fits its design to small screens by scaling its content), and in the window's
        // scaled pixels; the bus takes the box as drawn, in the screen's own pixels.
        QRectF r = inner_->rect();
        if (item_ && item_->window()) {
            const QRectF scene = item_->mapRectToScene(QRectF(0, 0, item_->width(), item_->height()));
            r = QRectF(item_->window()->mapToGlobal(scene.topLeft()), scene.size());
        }
        const qreal ratio = scale();
        const QPointF origin = screenOrigin();
        return QRectF(origin + (r.topLeft() - origin) * ratio, r.size() * ratio).toAlignedRect();
    }
    QAccessible::Role role() const override {
        const QVariant declared = declaredValue("accessibleRole");
        if (declared.isValid() && declared.toInt() > 0)
            return static_cast<QAccessible::Role>(declared.toInt());
        return inner_->role();
    }
    QAccessible::State state() const override {
        QAccessible::State s = inner_->state();
        if (!item_) return s;
        if (!item_->isEnabled()) {
            s.disabled = true;
            s.focusable = false;
        }
        if (const QVariant checked = declaredValue("accessibleChecked"); checked.isValid()) {
            s.checkable = true;
            s.checked = checked.toBool();
        }
        if (const QVariant selected = declaredValue("accessibleSelected"); selected.isValid()) {
            s.selectable = true;
            s.selected = selected.toBool();
        }
        if (const QVariant expanded = declaredValue("accessibleExpanded"); expanded.isValid()) {
            s.expandable = true;
            s.expanded = expanded.toBool();
            s.collapsed = !expanded.toBool();
        }
        return s;
    }
    void* interface_cast(QAccessible::InterfaceType type) override { return inner_->interface_cast(type); }

private:
    // The bus takes boxes in the screen's own pixels; Qt Quick gives them in the scaled ones.
    qreal scale() const {
        QWindow* w = inner_->window();
        return w ? w->devicePixelRatio() : 1.0;
    }
    QPointF screenOrigin() const {
        QWindow* w = inner_->window();
        return w && w->screen() ? QPointF(w->screen()->geometry().topLeft()) : QPointF();
    }
    QVariant declaredValue(const char* name) const { return item_ ? item_->property(name) : QVariant(); }

    QPointer<QObject> object_;
    QPointer<QQuickItem> item_;
    QAccessibleInterface* inner_;
};

QAccessibleInterface* controlFactory(const QString&, QObject* object) {
    if (askingQt || !object || !(object->inherits("QQuickItem") || object->inherits("QQuickWindow")))
        return nullptr;
    askingQt = true;
    QAccessibleInterface* inner = QAccessible::queryAccessibleInterface(object);
    askingQt = false;
    if (!inner) return nullptr;
    return new ControlInterface(object, inner);
}

}  // namespace

void installDisabledStateReporting() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    QAccessible::installFactory(controlFactory);
}
