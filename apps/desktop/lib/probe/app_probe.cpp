/*
 * Drives the running app from a test script over standard input and output. Commands arrive as
 * lines, run in order in handle(), and each gets one answer line. Commands read what visible
 * items, the router, the tray menu and the window show, send synthetic clicks and keys, or start a
 * wait. A wait holds later commands until a value matches or 20 s pass. recheck() looks at the
 * pending wait whenever the router, the VPN controller, window frames or visibility, or the poll
 * timer signal a change. start() must be called to hook up the window and stdin.
 */
#include "probe/app_probe.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "core/router.h"
#include "core/tray_aware_app.h"
#include "src/vpn_controller.h"

namespace {

// Each wait lasts 20 s; the fallback timer in startWait fires 10 ms after that.
constexpr int kWaitMs = 20000;

// What an item shows: its text (or value), or the property named after a dot ("mainButton.enabled").
QString _shown(const QQuickItem* item, const QString& property) {
    if (!item) return QStringLiteral("<none>");
    // The part after the first dot names a property, read as text: "mainButton.enabled" reads
    // "enabled" on mainButton.
    if (!property.isEmpty()) return item->property(property.toUtf8().constData()).toString();
    const QVariant text = item->property("text");
    // An item with neither text nor value gives an empty string.
    return text.isValid() ? text.toString() : item->property("value").toString();
}

}  // namespace

QQuickItem* findVisibleItem(QQuickItem* root, const QString& name) {
    // A hidden item hides its whole subtree. The search is depth-first, so the first match in
    // child order wins.
    if (!root || !root->isVisible()) return nullptr;
    if (root->objectName() == name) return root;
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* hit = findVisibleItem(child, name)) return hit;
    }
    return nullptr;
}

AppProbe::AppProbe(TrayAwareApp* app, Router* router, VpnController* controller, QObject* parent)
    : QObject(parent), app_(app), router_(router), controller_(controller) {
    // This line is sent unasked. The tunnel state is empty when there is no controller.
    connect(app_, &TrayAwareApp::quitFinished, this, [this] {
        const QString state = controller_ ? tunnelStateName(controller_->state()) : QString();
        answer(QStringLiteral("event quit ") + state);
    });
    // A wait is checked again whenever something it could be waiting for changed.
    if (router_) connect(router_, &Router::locationChanged, this, &AppProbe::recheck);
    if (controller_)
        connect(controller_, &VpnController::changed, this, &AppProbe::recheck, Qt::QueuedConnection);
}

AppProbe::~AppProbe() = default;

void AppProbe::start() {
    if (app_ && app_->window()) {
        // For the start-up benchmark ($LK_PROBE_FIRST_FRAME): the wall time of the first frame on
        // screen, from the render thread, so a busy event loop does not hide it.
        if (qEnvironmentVariableIsSet("LK_PROBE_FIRST_FRAME"))
            connect(
                app_->window(), &QQuickWindow::frameSwapped, this,
                [] {
                    // The flag is static and atomic because the lambda runs on the render thread
                    // for every frame; only the first frame prints.
                    static std::atomic<bool> once{false};
                    if (once.exchange(true)) return;
                    const auto now = std::chrono::system_clock::now().time_since_epoch();
                    // The time is printed as nanoseconds since the epoch.
                    std::printf("event firstframe %lld\n",
                                static_cast<long long>(
                                    std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
                    std::fflush(stdout);
                },
                Qt::DirectConnection);
        // A new frame may show the value a wait expects.
        connect(app_->window(), &QQuickWindow::frameSwapped, this, &AppProbe::recheck);
        connect(app_->window(), &QWindow::visibleChanged, this, &AppProbe::recheck);
    }
    // poll_ only runs while a waittrayhost wait is pending.
    connect(&poll_, &QTimer::timeout, this, &AppProbe::recheck);
    notifier_ = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &AppProbe::readInput);
}

void AppProbe::readInput() {
    char buf[4096];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    // A result of 0 means end of input. Any error other than EINTR also stops reading, and
    // commands already queued still run.
    if (n <= 0) {
        if (n < 0 && errno == EINTR) return;
        notifier_->setEnabled(false);  // the driver went away
        return;
    }
    // A partial line stays in input_: "text a\nwa" queues "text a" and keeps "wa" until its
    // newline arrives.
    input_.append(buf, n);
    for (qsizetype end = input_.indexOf('\n'); end >= 0; end = input_.indexOf('\n')) {
        queued_ << QString::fromUtf8(input_.left(end)).trimmed();
        input_.remove(0, end + 1);
    }
    runQueued();
}

void AppProbe::runQueued() {
    // Commands run in order; a wait holds back the ones after it.
    while (!wait_ && !queued_.isEmpty()) handle(queued_.takeFirst());
}

void AppProbe::answer(const QString& line) {
    // The loop handles partial writes and retries on EINTR. Any other error drops the rest of the
    // line.
    const QByteArray out = line.toUtf8() + '\n';
    qsizetype done = 0;
    while (done < out.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, out.constData() + done, size_t(out.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += n;
    }
}

QQuickItem* AppProbe::item(const QString& name) const {
    return app_ && app_->window()
               ? findVisibleItem(app_->window()->contentItem(), name.section(QLatin1Char('.'), 0, 0))
               : nullptr;
}

QString AppProbe::shown(const QString& name) const {
    return _shown(item(name), name.section(QLatin1Char('.'), 1));
}

QString AppProbe::trayLabels() const {
    if (!app_ || !app_->trayMenu()) return QString();
    QStringList labels;
    for (const QAction* a : app_->trayMenu()->actions())
        labels << (a->isSeparator() ? QStringLiteral("-") : a->text());
    return labels.join(QLatin1Char('|'));
}

QString AppProbe::trayMenuShown() const {
    QMenu* menu = app_ ? app_->trayMenu() : nullptr;
    // A missing or hidden menu both read as "closed".
    if (!menu || !menu->isVisible()) return QStringLiteral("closed");
    QStringList items;
    for (const QAction* a : menu->actions()) {
        // Unlike trayLabels, this leaves separators out and marks disabled entries.
        if (!a->isSeparator()) items << a->text() + (a->isEnabled() ? QString() : QStringLiteral(" (disabled)"));
    }
    return QStringLiteral("open ") + items.join(QLatin1Char('|'));
}

void AppProbe::click(QQuickItem* target) {
    QQuickWindow* w = app_->window();
    // The click lands on the item's centre, in scene coordinates, with the global point computed
    // for the event.
    const QPointF at = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    const QPointF global = w->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, at, global, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    // Press and release are delivered at once with sendEvent, so the click is handled before the
    // answer is written.
    QCoreApplication::sendEvent(w, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, at, global, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(w, &release);
}

void AppProbe::key(int code, const QString& text) {
    QQuickWindow* w = app_->window();
    // No modifiers are sent; the character travels in the event's text.
    QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier, text);
    QCoreApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, code, Qt::NoModifier, text);
    QCoreApplication::sendEvent(w, &release);
}

void AppProbe::handle(const QString& line) {
    const qsizetype space = line.indexOf(QLatin1Char(' '));
    const QString verb = space < 0 ? line : line.left(space);
    const QString rest = space < 0 ? QString() : line.mid(space + 1);
    // Every command needs the window, including the ones that only read the router or the tray.
    if (!app_ || !app_->window()) return answer(QStringLiteral("error no window"));

    const auto startWait = [this](std::function<QString()> current, const QString& wanted) {
        // wait_ is set before the first recheck, so a value that already matches is answered at
        // once.
        wait_ = Wait{std::move(current), wanted, QDeadlineTimer(kWaitMs)};
        // The deadline is checked by a timer of its own: nothing else may change meanwhile.
        QTimer::singleShot(kWaitMs + 10, this, &AppProbe::recheck);
        recheck();
    };

    if (verb == QLatin1String("text")) {
        return answer(item(rest) ? QStringLiteral("ok ") + shown(rest) : QStringLiteral("none"));
    }
    if (verb == QLatin1String("wait")) {
        const qsizetype gap = rest.indexOf(QLatin1Char(' '));
        const QString name = gap < 0 ? rest : rest.left(gap);
        // "wait status Connected" waits for item status to show "Connected", and the wanted text
        // may contain spaces. With no text given, it waits for an empty value.
        return startWait([this, name] { return shown(name); }, gap < 0 ? QString() : rest.mid(gap + 1));
    }
    if (verb == QLatin1String("click")) {
        QQuickItem* hit = item(rest);
        if (!hit) return answer(QStringLiteral("none"));
        click(hit);
        return answer(QStringLiteral("ok"));
    }
    if (verb == QLatin1String("type")) {
        // An ASCII character is sent with its upper-case code as the key; any other character is
        // sent with key 0 and only its text.
        for (const QChar c : rest) key(c.unicode() < 128 ? QChar(c).toUpper().unicode() : 0, QString(c));
        return answer(QStringLiteral("ok"));
    }
    // "return" is the only key name handled; any other key falls through to the unknown-command
    // answer.
    if (verb == QLatin1String("key") && rest == QLatin1String("return")) {
        key(Qt::Key_Return, QStringLiteral("\r"));
        return answer(QStringLiteral("ok"));
    }
    if (verb == QLatin1String("location")) return answer(QStringLiteral("ok ") + router_->location());
    if (verb == QLatin1String("waitlocation")) return startWait([this] { return router_->location(); }, rest);
    if (verb == QLatin1String("tray")) return answer(QStringLiteral("ok ") + trayLabels());
    if (verb == QLatin1String("waittray")) return startWait([this] { return trayLabels(); }, rest);
    if (verb == QLatin1String("traypick")) {
        // The reply is written before the menu action runs, so it comes before any line the action
        // produces.
        answer(QStringLiteral("ok"));
        return app_->onTrayMenuItemClick(rest);
    }
    if (verb == QLatin1String("trayopen")) {
        // Where the tray host pops it: under the pointer.
        if (QMenu* menu = app_->trayMenu()) menu->popup(QCursor::pos());
        return answer(QStringLiteral("ok"));
    }
    if (verb == QLatin1String("traymenu")) return answer(QStringLiteral("ok ") + trayMenuShown());
    if (verb == QLatin1String("waittraymenu")) return startWait([this] { return trayMenuShown(); }, rest);
    if (verb == QLatin1String("close")) {
        app_->window()->close();
        return answer(QStringLiteral("ok"));
    }
    const auto visible = [this] {
        return app_->window()->isVisible() ? QStringLiteral("1") : QStringLiteral("0");
    };
    if (verb == QLatin1String("visible")) return answer(QStringLiteral("ok ") + visible());
    if (verb == QLatin1String("waitvisible")) return startWait(visible, rest);
    if (verb == QLatin1String("hide")) {
        app_->window()->hide();
        return answer(QStringLiteral("ok"));
    }
    if (verb == QLatin1String("waittrayhost")) {
        // Nothing tells when a tray host comes or goes: look again now and then.
        poll_.start(50);
        return startWait(
            [] {
                return QSystemTrayIcon::isSystemTrayAvailable() ? QStringLiteral("1") : QStringLiteral("0");
            },
            rest);
    }
    // An unknown verb is answered with an error, so the driver is never left waiting.
    answer(QStringLiteral("error unknown command ") + verb);
}

void AppProbe::recheck() {
    if (!wait_) return;
    const QString now = wait_->current();
    // A match is tested before the deadline, so a value that matches late still counts as ok.
    if (now == wait_->wanted) {
        wait_.reset();
        poll_.stop();
        answer(QStringLiteral("ok"));
    } else if (wait_->deadline.hasExpired()) {
        wait_.reset();
        poll_.stop();
        // On timeout the last value seen is reported.
        answer(QStringLiteral("timeout ") + now);
    } else {
        // The wait is still pending, so the queued commands stay held.
        return;
    }
    // Once the wait ends, the commands held behind it run.
    runQueued();
}
