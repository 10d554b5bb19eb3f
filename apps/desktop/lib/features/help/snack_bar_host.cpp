/*
 * Keeps one process-wide snack bar that QML binds to. show() restarts one single-shot timer, so a
 * new message replaces the old and hides after its own duration.
 */
#include "features/help/snack_bar_host.h"

#include <QQmlEngine>

SnackBarHost::SnackBarHost() {
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &SnackBarHost::hide);
}

SnackBarHost* SnackBarHost::instance() {
    static SnackBarHost* host = new SnackBarHost();
    return host;
}

SnackBarHost* SnackBarHost::create(QQmlEngine*, QJSEngine*) {
    // C++ ownership keeps the QML engine from deleting the shared instance.
    QQmlEngine::setObjectOwnership(instance(), QQmlEngine::CppOwnership);
    return instance();
}

void SnackBarHost::show(const QString& text, bool red, int durationMs) {
    text_ = text;
    red_ = red;
    shown_ = true;
    timer_.start(durationMs);
    emit changed();
}

void SnackBarHost::hide() {
    timer_.stop();
    if (!shown_) return;
    shown_ = false;
    emit changed();
}
