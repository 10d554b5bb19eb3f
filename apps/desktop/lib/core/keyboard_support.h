#pragma once

#include <QList>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QQuickWindow>

// The window's keyboard conventions that Qt Quick's controls leave to the app: Return and Enter
// press the focused button (or switch, or check box) as Space does, Tab and Shift+Tab leave a
// multi-line field instead of typing a tab, and the control that takes the focus is scrolled into
// view in every page that holds it, and kept there while the page's layout moves under it (a panel
// above it opening), until the person scrolls the page themselves.
class KeyboardSupport : public QObject {
    Q_OBJECT
public:
    explicit KeyboardSupport(QQuickWindow* window);
    ~KeyboardSupport() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // A page that holds the focused control, and where the last reveal left its view.
    struct Followed {
        QPointer<QQuickItem> page;
        QPointF placed;
        QList<QMetaObject::Connection> watches;
    };

    void focusChanged();
    void revealFocusItem();
    Q_SLOT void layoutMoved();
    void stopFollowing();

    QPointer<QQuickWindow> window_;
    QList<Followed> followed_;
    bool revealQueued_ = false;
};
