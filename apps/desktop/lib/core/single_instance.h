#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

// One app per user session. The first start listens on a socket in the user's runtime folder; a
// later start finds it there, asks that app to bring its window to the front and ends, before it
// starts anything of its own (a second bridge would take the first one's tunnel down).
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // `path`: the socket; empty: larkspire-desktop in the user's runtime folder.
    explicit SingleInstance(QString path = QString(), QObject* parent = nullptr);

    // True when another app of this user answered and was asked to show its window: this one
    // should end. Otherwise this one is the app and listens from now on.
    bool handedOver();

    QString path() const { return path_; }

signals:
    // A later start asked for the window.
    void showRequested();

private:
    QString path_;
    QLocalServer server_;
};
