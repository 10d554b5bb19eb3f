#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QQmlEngine>
#include <QTimer>

// The window's one snack bar: a short message at the bottom, on the default or the accent red
// background, that outlives the page which showed it (a page may close right after).
class SnackBarHost : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(bool red READ red NOTIFY changed)
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
public:
    // The one instance (also QML's singleton, so C++ models and QML see the same bar).
    static SnackBarHost* instance();
    static SnackBarHost* create(QQmlEngine*, QJSEngine*);

    QString text() const { return text_; }
    bool red() const { return red_; }
    bool shown() const { return shown_; }

    Q_INVOKABLE void show(const QString& text, bool red = false, int durationMs = 4000);
    Q_INVOKABLE void hide();

signals:
    void changed();

private:
    // Only instance() makes one: a public default constructor would let QML make its own.
    SnackBarHost();

    QString text_;
    bool red_ = false;
    bool shown_ = false;
    QTimer timer_;
};
