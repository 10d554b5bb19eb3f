#include "core/accessible_state.h"

#include <QAccessible>
#include <QPointer>
#include <QQuickItem>

namespace {

// True while the factory below asks Qt's own factory for the interface it wraps.
bool askingQt = false;

// Qt Quick's own interface of a control, with the control's enabled state added.
class ControlInterface : public QAccessibleInterface {
public:
    ControlInterface(QQuickItem* item, QAccessibleInterface* inner) : item_(item), inner_(inner) {}
    ~ControlInterface() override {
        // The wrapped interface has an entry of its own in the cache; it goes with this one.
        if (inner_) QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(inner_));
    }

    bool isValid() const override { return item_ && inner_ && inner_->isValid(); }
    QObject* object() const override { return item_; }
    QWindow* window() const override { return inner_->window(); }
    QList<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(
        QAccessible::Relation match) const override {
        return inner_->relations(match);
    }
    QAccessibleInterface* focusChild() const override { return inner_->focusChild(); }
    QAccessibleInterface* childAt(int x, int y) const override { return inner_->childAt(x, y); }
    QAccessibleInterface* parent() const override { return inner_->parent(); }
    QAccessibleInterface* child(int index) const override { return inner_->child(index); }
    int childCount() const override { return inner_->childCount(); }
    int indexOfChild(const QAccessibleInterface* child) const override { return inner_->indexOfChild(child); }
    QString text(QAccessible::Text t) const override { return inner_->text(t); }
    void setText(QAccessible::Text t, const QString& text) override { inner_->setText(t, text); }
    QRect rect() const override { return inner_->rect(); }
    QAccessible::Role role() const override { return inner_->role(); }
    QAccessible::State state() const override {
        QAccessible::State s = inner_->state();
        if (item_ && !item_->isEnabled()) {
            s.disabled = true;
            s.focusable = false;
        }
        return s;
    }
    void* interface_cast(QAccessible::InterfaceType type) override { return inner_->interface_cast(type); }

private:
    QPointer<QQuickItem> item_;
    QAccessibleInterface* inner_;
};

QAccessibleInterface* controlFactory(const QString&, QObject* object) {
    if (askingQt || !object || !object->inherits("QQuickControl")) return nullptr;
    auto* item = static_cast<QQuickItem*>(object);
    askingQt = true;
    QAccessibleInterface* inner = QAccessible::queryAccessibleInterface(object);
    askingQt = false;
    if (!inner) return nullptr;
    return new ControlInterface(item, inner);
}

}  // namespace

void installDisabledStateReporting() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    QAccessible::installFactory(controlFactory);
}
