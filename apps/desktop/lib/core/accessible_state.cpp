#include "core/accessible_state.h"

#include <QAccessible>
#include <QPointer>
#include <QQuickItem>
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
    QAccessibleInterface* childAt(int x, int y) const override {
        const QPoint p = fromScreenPixels(QPoint(x, y));
        return inner_->childAt(p.x(), p.y());
    }
    QAccessibleInterface* parent() const override { return inner_->parent(); }
    QAccessibleInterface* child(int index) const override { return inner_->child(index); }
    int childCount() const override { return inner_->childCount(); }
    int indexOfChild(const QAccessibleInterface* child) const override { return inner_->indexOfChild(child); }
    QString text(QAccessible::Text t) const override { return inner_->text(t); }
    void setText(QAccessible::Text t, const QString& text) override { inner_->setText(t, text); }
    QRect rect() const override {
        const QRect r = inner_->rect();
        const qreal ratio = scale();
        if (ratio == 1.0) return r;
        const QPoint origin = screenOrigin();
        const QPointF topLeft = QPointF(origin) + QPointF(r.topLeft() - origin) * ratio;
        return QRectF(topLeft, QSizeF(r.size()) * ratio).toAlignedRect();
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
    QPoint screenOrigin() const {
        QWindow* w = inner_->window();
        return w && w->screen() ? w->screen()->geometry().topLeft() : QPoint();
    }
    QPoint fromScreenPixels(const QPoint& p) const {
        const qreal ratio = scale();
        if (ratio == 1.0) return p;
        const QPoint origin = screenOrigin();
        return (QPointF(origin) + QPointF(p - origin) / ratio).toPoint();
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
