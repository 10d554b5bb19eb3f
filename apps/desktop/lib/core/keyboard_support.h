#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickWindow>

// The window's keyboard conventions that Qt Quick's controls leave to the app: Return and Enter
// press the focused button (or switch, or check box) as Space does, Tab and Shift+Tab leave a
// multi-line field instead of typing a tab, and the control that takes the focus is scrolled into
// view in every page that holds it.
class KeyboardSupport : public QObject {
    Q_OBJECT
public:
    explicit KeyboardSupport(QQuickWindow* window);
    ~KeyboardSupport() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void revealFocusItem();

    QPointer<QQuickWindow> window_;
};
