#pragma once

#include <QDeadlineTimer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QUrl>
#include <memory>

#include "core/preferences.h"
#include "core/router.h"
#include "core/tray_aware_app.h"
#include "shared/backend/backend_client.h"

namespace screentest {

// The real app window with its screens over a backend at `backendUrl`, with preferences and the
// session in a folder of its own. The screens' models find these objects as the app's own.
class ScreenHarness {
public:
    explicit ScreenHarness(const QUrl& backendUrl);
    ~ScreenHarness();

    // Loads the window and waits until it is ready (`waitWindowReady`). False when QML failed to
    // load or the window never got ready.
    bool start();
    // Waits until the window is exposed at its size (a fixed-size window at the size it asked for),
    // its scene laid out to that size and its geometry unchanged over a frame: only then do
    // positions in it mean what the user would see.
    bool waitWindowReady(int timeoutMs = 20000) const;

    QQuickWindow* window() const { return app_->window(); }
    BackendClient& backend() { return *backend_; }
    Router& router() { return *router_; }
    Preferences& prefs() { return *prefs_; }
    TrayAwareApp& app() { return *app_; }

    // The visible item named `name` (objectName) inside the window, or null.
    QQuickItem* item(const QString& name) const;
    // Waits (on the window's frames) until the visible item named `name` exists.
    QQuickItem* waitItem(const QString& name, int timeoutMs = 10000) const;
    // The first object of type T created by the current screens (their models).
    template <class T>
    T* model() const {
        return qobject_cast<T*>(findModel(window()->contentItem(), T::staticMetaObject));
    }
    template <class T>
    T* waitModel(int timeoutMs = 10000) const;

    // Scrolls the nearest flickable until the whole item is on screen; true when it had to move.
    bool scrollIntoView(QQuickItem* item) const;
    // A left click in the middle of `item`, as the user would make it: once the window is ready and
    // the item, scrolled into view, stands still where the user can see it. A test failure (and no
    // click) when that never comes: a click is never sent outside the window.
    void click(QQuickItem* item) const;
    // Types `text` into the window's focused item.
    void type(const QString& text) const;
    void pressEnter() const;
    // Waits until the router's location is `path`.
    bool waitLocation(const QString& path, int timeoutMs = 15000) const;
    // Waits for the next frame drawn after now (the scene is then on screen).
    void waitFrame() const;
    // The text of the visible item named `name` ("" when none).
    QString text(const QString& name) const;

    QString dir() const { return tmp_.path(); }

private:
    // The part of the window in which ITEM can be seen: the window, cut by every clipping parent.
    QRectF visibleArea(QQuickItem* item) const;
    // Models hang off the screens' items as plain objects; the visual tree leads to them.
    static QObject* findModel(QQuickItem* root, const QMetaObject& type);

    QTemporaryDir tmp_;
    std::unique_ptr<Preferences> prefs_;
    std::unique_ptr<BackendClient> backend_;
    std::unique_ptr<Router> router_;
    std::unique_ptr<TrayAwareApp> app_;
};

template <class T>
T* ScreenHarness::waitModel(int timeoutMs) const {
    T* found = nullptr;
    QDeadlineTimer deadline(timeoutMs);
    while (!(found = model<T>()) && !deadline.hasExpired()) waitFrame();
    return found;
}

}  // namespace screentest
