#pragma once

#include <QHash>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>

#include "core/keyboard_support.h"
#include "core/tray_menu.h"
#include "core/tunnel_state.h"

// The window's close button: it never closes the window itself, it reports to `onClose`.
class LkWindowListener : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    std::function<void(QWindow*)> onClose;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// The window and the tray icon, with the tray menu kept in step with the connection. The VPN
// controller drives setTunnelState and supplies the handlers the menu items run.
class TrayAwareApp : public QObject {
    Q_OBJECT
    Q_PROPERTY(TunnelState tunnelState READ tunnelState WRITE setTunnelState NOTIFY tunnelStateChanged)
public:
    static constexpr int kWindowWidth = 400;
    static constexpr int kWindowHeight = 680;

    // Runs the "connect" item (after the window is shown); it decides whether a device is ready.
    using ConnectHandler = std::function<void()>;
    // Starts a disconnect and calls `done` when it ended, whatever the outcome.
    using DisconnectHandler = std::function<void(std::function<void()> done)>;

    // The objects the QML screens reach are set (QmlInstance) before start() loads them.
    explicit TrayAwareApp(QObject* parent = nullptr);
    ~TrayAwareApp() override;

    // Loads the QML root, prepares the hidden window, shows and focuses it, sets up the tray.
    // False when the QML root could not be loaded.
    bool start();

    QQuickWindow* window() const { return window_; }
    // The tray is set up after the window's first frame; asking for it before sets it up now.
    QSystemTrayIcon* trayIcon();
    QMenu* trayMenu();
    QQmlApplicationEngine* engine() const { return engine_.get(); }

    TunnelState tunnelState() const { return state_; }
    // The controller's notification: the menu follows unless the state is still changing.
    void setTunnelState(TunnelState state);

    void setConnectHandler(ConnectHandler handler) { onConnect_ = std::move(handler); }
    void setDisconnectHandler(DisconnectHandler handler) { onDisconnect_ = std::move(handler); }

    // The tray's menu items by key: "show", "connect", "disconnect", "quit".
    void onTrayMenuItemClick(const QString& key);
    void showAndFocus();
    // The close button: the window hides while a tray can bring it back; without a tray host the
    // app ends the way "Quit" does, so nothing keeps running out of reach.
    void onWindowClose();

    // The window's size on a screen whose free area is `available` (logical pixels): the design's
    // 400 × 680 where it fits, else the largest size of that shape that does.
    static QSize fittedWindowSize(const QSize& available);

    // The app's icon: assets/images/app_icon.png next to the executable, else the built-in copy.
    static QString iconPath();

signals:
    void tunnelStateChanged();
    // The window was destroyed by "Quit"; the event loop ends after this.
    void quitFinished();

private:
    void prepareWindow();
    void setUpTray();
    void fitToScreen();
    void watchScreen(QScreen* screen);
    void rebuildMenu();
    QAction* menuAction(const TrayMenuItem& item);
    void finishQuit();

    std::unique_ptr<QQmlApplicationEngine> engine_;
    QPointer<QQuickWindow> window_;
    LkWindowListener windowListener_;
    std::unique_ptr<KeyboardSupport> keyboard_;
    QMetaObject::Connection screenWatch_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<QMenu> menu_;
    QList<TrayMenuItem> menuItems_;
    QHash<QString, QAction*> actions_;
    TunnelState state_ = TunnelState::disconnected;
    ConnectHandler onConnect_;
    DisconnectHandler onDisconnect_;
    bool quitting_ = false;
};
