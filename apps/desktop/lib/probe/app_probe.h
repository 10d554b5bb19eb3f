#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

class QQuickItem;
class Router;
class TrayAwareApp;
class VpnController;

// The first visible item named `name` (objectName) in the tree under `root`, or null.
QQuickItem* findVisibleItem(QQuickItem* root, const QString& name);

// A driver for tests of the whole program, in its test build only (larkspire_desktop_probe): the app
// reads one command a line on its standard input and answers one line on its standard output.
// Commands:
//     text NAME[.PROPERTY]      "ok " + the text (or value, or that property) of the visible item
//                               NAME, or "none"
//     wait NAME TEXT            "ok" once that text shows, "timeout " + the last text after 20 s
//     click NAME                a left click in the item's middle: "ok" or "none"
//     type TEXT / key return    key presses into the window's focused item
//     location / waitlocation P the router's location
//     tray / waittray LABELS    the tray menu's labels joined by "|" (a separator is "-")
//     traypick KEY              the tray menu item KEY ("show", "connect", "disconnect", "quit")
//     trayopen                  pops the tray menu up under the pointer, as the tray host does
//     traymenu / waittraymenu S "open" and its items ("Quit", "Quit (disabled)"), or "closed"
//     close / visible           the window's close button; whether the window shows ("1" or "0")
//     waitvisible V / hide      waits until visible reads V; hides the window as a window manager would
//     waittrayhost V            waits until a tray host is there ("1") or not ("0")
// When "Quit" has destroyed the window it writes "event quit " + the controller's state.
class AppProbe : public QObject {
    Q_OBJECT
public:
    AppProbe(TrayAwareApp* app, Router* router, VpnController* controller, QObject* parent = nullptr);
    ~AppProbe() override;

    // Starts reading commands (call once the window exists).
    void start();

private:
    struct Wait {
        std::function<QString()> current;
        QString wanted;
        QDeadlineTimer deadline;
    };

    void readInput();
    void runQueued();
    void handle(const QString& line);
    void recheck();
    void answer(const QString& line);
    QQuickItem* item(const QString& name) const;
    QString shown(const QString& name) const;
    QString trayLabels() const;
    // "open" and the items (each marked when disabled), or "closed".
    QString trayMenuShown() const;
    void click(QQuickItem* target);
    void key(int key, const QString& text);

    QPointer<TrayAwareApp> app_;
    QPointer<Router> router_;
    QPointer<VpnController> controller_;
    std::unique_ptr<QSocketNotifier> notifier_;
    QByteArray input_;
    QStringList queued_;
    std::optional<Wait> wait_;
    QTimer poll_;
};
