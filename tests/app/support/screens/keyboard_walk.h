#pragma once

#include <QAccessible>
#include <QList>
#include <QPointer>
#include <QQuickItem>
#include <QRectF>
#include <QString>
#include <QStringList>

#include "support/screens/screen_harness.h"

namespace screentest {

// One stop of the keyboard's focus as a reader and a sighted user meet it.
struct FocusStop {
    QPointer<QQuickItem> item;
    QString objectName;  // the item's, else its nearest named parent's
    QAccessible::Role role = QAccessible::NoRole;
    QString name;
    bool markShown = false;     // the window's pixels differ from the same window without the focus
    QRectF documentRect;        // where the control sits in its page, scrolled or not
    QRectF sceneRect;           // where it shows in the window now
    QPointer<QQuickItem> page;  // the innermost scrolled page that holds it (none: the window)
    bool inView = false;        // wholly inside the pages that hold it
};

// Drives the window by keyboard alone and reads it as a screen reader does (its accessibility
// tree, the same one the desktop's accessibility bus is served from).
class KeyboardWalk {
public:
    explicit KeyboardWalk(const ScreenHarness& harness) : h_(harness) {}

    // Tab (or Shift+Tab) once; the control that has the focus then.
    QQuickItem* tab(bool back = false) const;
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) const;
    QQuickItem* focused() const;
    // What the focused control is: its name, role, focus mark and place.
    FocusStop describe(QQuickItem* item) const;
    // Tabs until the control named `objectName` (or a parent so named) has the focus; null when
    // a whole round of the focus chain passed without it.
    QQuickItem* tabTo(const QString& objectName) const;
    // Every stop of one round of Tab from the control focused now back to it, then one Shift+Tab
    // that must return to the last stop. Failures go to `problems`.
    QList<FocusStop> walkRound(const QString& screen, QStringList& problems) const;
    // Every control of the page on screen without a name, and every text a sighted user reads
    // that is not in the tree.
    QStringList audit(const QString& screen) const;

private:
    const ScreenHarness& h_;
};

}  // namespace screentest
