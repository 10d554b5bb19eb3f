#include "core/tray_aware_app.h"

#include <QCoreApplication>
#include <QCursor>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <algorithm>

#include "core/accessible_state.h"
#include "core/icon_font.h"
#include "core/keyboard_support.h"
#include "core/theme.h"
#include "core/tray_menu.h"

bool LkWindowListener::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close) {
        if (auto* w = qobject_cast<QWindow*>(watched)) {
            event->ignore();
            if (onClose) onClose(w);
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

TrayAwareApp::TrayAwareApp(QObject* parent) : QObject(parent) {
    windowListener_.onClose = [this](QWindow*) { onWindowClose(); };
}

TrayAwareApp::~TrayAwareApp() {
    if (window_) window_->removeEventFilter(&windowListener_);
    if (tray_) tray_->hide();
}

QString TrayAwareApp::iconPath() {
    const QString beside =
        QCoreApplication::applicationDirPath() + QStringLiteral("/assets/images/app_icon.png");
    return QFileInfo::exists(beside) ? beside : QStringLiteral(":/assets/images/app_icon.png");
}

bool TrayAwareApp::start() {
    // Before any screen draws an icon.
    loadIconFont();
    installDisabledStateReporting();
    engine_ = std::make_unique<QQmlApplicationEngine>();
    // The module's qmldir lives at qrc:/Larkspire/: QML files in any folder can then import it.
    engine_->addImportPath(QStringLiteral("qrc:/"));
    engine_->load(QUrl(QStringLiteral("qrc:/Larkspire/qml/Main.qml")));
    if (engine_->rootObjects().isEmpty()) return false;
    window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().constFirst());
    if (!window_) return false;

    keyboard_ = std::make_unique<KeyboardSupport>(window_);
    prepareWindow();
    window_->show();
    window_->requestActivate();
    window_->installEventFilter(&windowListener_);
    window_->setIcon(QIcon(iconPath()));
    // After the first frame: the frame of a window manager is known then (the window fits again
    // with it), and the tray's widgets (its menu and their style) are nothing the window waits for.
    auto framed = std::make_shared<QMetaObject::Connection>();
    *framed = connect(window_, &QQuickWindow::frameSwapped, this, [this, framed] {
        disconnect(*framed);
        if (!window_->frameMargins().isNull()) fitToScreen();
        setUpTray();
    });
    return true;
}

void TrayAwareApp::setUpTray() {
    if (tray_ || !window_) return;
    tray_ = std::make_unique<QSystemTrayIcon>(window_->icon());
    tray_->setToolTip(QStringLiteral("Larkspire"));
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) showAndFocus();
    });
    rebuildMenu();
    tray_->show();
}

QSystemTrayIcon* TrayAwareApp::trayIcon() {
    setUpTray();
    return tray_.get();
}

QMenu* TrayAwareApp::trayMenu() {
    setUpTray();
    return menu_.get();
}

QSize TrayAwareApp::fittedWindowSize(const QSize& available) {
    const QSize design(kWindowWidth, kWindowHeight);
    if (available.width() >= design.width() && available.height() >= design.height()) return design;
    // The largest size of the same shape that fits; the pages scale down with it.
    return design.scaled(available, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

void TrayAwareApp::prepareWindow() {
    window_->setWindowStates(Qt::WindowNoState);
    window_->setFlag(Qt::MSWindowsFixedSizeDialogHint, true);
    window_->setColor(LkColors::background());
    window_->setTitle(QStringLiteral("Larkspire"));
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen) window_->setScreen(screen);
    fitToScreen();
    // A scale or work-area change of the screen (or a move to another one) fits the window again.
    connect(window_, &QWindow::screenChanged, this, [this](QScreen* now) {
        watchScreen(now);
        fitToScreen();
    });
    watchScreen(window_->screen());
}

void TrayAwareApp::watchScreen(QScreen* screen) {
    disconnect(screenWatch_);
    if (!screen) return;
    screenWatch_ = connect(screen, &QScreen::availableGeometryChanged, this, [this] { fitToScreen(); });
}

void TrayAwareApp::fitToScreen() {
    if (!window_) return;
    QScreen* screen = window_->screen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, kWindowWidth, kWindowHeight);
    // The title bar and frame come out of the same area (known once the window has been shown).
    const QMargins frame = window_->frameMargins();
    const QSize size = fittedWindowSize(area.size().shrunkBy(frame).expandedTo(QSize(1, 1)));
    window_->setMinimumSize(size);
    window_->setMaximumSize(size);
    window_->resize(size);
    const QSize outer = size.grownBy(frame);
    QPoint topLeft = area.center() - QPoint(outer.width() / 2, outer.height() / 2);
    topLeft.setX(std::max(area.left(), topLeft.x()));
    topLeft.setY(std::max(area.top(), topLeft.y()));
    window_->setFramePosition(topLeft);
}

void TrayAwareApp::setTunnelState(TunnelState state) {
    const bool changed = state != state_;
    state_ = state;
    if (state != TunnelState::connecting && state != TunnelState::disconnecting) rebuildMenu();
    if (changed) emit tunnelStateChanged();
}

void TrayAwareApp::rebuildMenu() {
    if (!tray_) return;
    const QList<TrayMenuItem> items = trayMenuItems(state_);
    if (menu_ && items == menuItems_) return;
    // One menu for the whole run, handed to the tray once: a menu replaced while it is open closes
    // under the person's pointer, and the controller notifies every poll while connected. Its items
    // change in place, and only when the state changes what they are.
    if (!menu_) {
        menu_ = std::make_unique<QMenu>();
        tray_->setContextMenu(menu_.get());
    }
    menu_->clear();
    for (const TrayMenuItem& item : items) {
        if (item.separator) {
            menu_->addSeparator();
            continue;
        }
        menu_->addAction(menuAction(item));
    }
    menuItems_ = items;
}

QAction* TrayAwareApp::menuAction(const TrayMenuItem& item) {
    // The actions belong to the app, so the menu's clear() keeps them (and their connections).
    QAction*& action = actions_[item.key];
    if (!action) {
        action = new QAction(item.label, this);
        action->setData(item.key);
        const QString key = item.key;
        connect(action, &QAction::triggered, this, [this, key] { onTrayMenuItemClick(key); });
    }
    return action;
}

void TrayAwareApp::showAndFocus() {
    if (!window_) return;
    window_->show();
    window_->raise();
    window_->requestActivate();
}

void TrayAwareApp::onWindowClose() {
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        if (window_) window_->hide();
        return;
    }
    onTrayMenuItemClick(QStringLiteral("quit"));
}

void TrayAwareApp::onTrayMenuItemClick(const QString& key) {
    if (key == QLatin1String("show")) {
        showAndFocus();
    } else if (key == QLatin1String("connect")) {
        showAndFocus();
        if (onConnect_) onConnect_();
    } else if (key == QLatin1String("disconnect")) {
        if (onDisconnect_) onDisconnect_([] {});
    } else if (key == QLatin1String("quit")) {
        if (quitting_) return;
        quitting_ = true;
        const QPointer<TrayAwareApp> self(this);
        auto finishQuit = [self] {
            if (TrayAwareApp* app = self.data()) app->finishQuit();
        };
        if (onDisconnect_) {
            onDisconnect_(finishQuit);
        } else {
            finishQuit();
        }
    }
}

void TrayAwareApp::finishQuit() {
    if (window_) {
        window_->removeEventFilter(&windowListener_);
        window_->deleteLater();
    }
    if (tray_) tray_->hide();
    emit quitFinished();
    QCoreApplication::quit();
}
