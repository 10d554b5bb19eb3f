#pragma once
// Writes screenshots of a window into a folder, for people to look at; never compared.
#include <QDir>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QString>
#include <cstdio>

namespace screentest {

class Shots {
public:
    explicit Shots(QString dir) : dir_(std::move(dir)) { QDir().mkpath(dir_); }

    void take(QQuickWindow* w, const QString& name) {
        // Two frames: the one that shows the last change, and one after any layout it caused.
        for (int i = 0; i < 2; ++i) {
            QSignalSpy spy(w, &QQuickWindow::frameSwapped);
            w->requestUpdate();
            spy.wait(2000);
        }
        const QString path = dir_ + QLatin1Char('/') + name + QStringLiteral(".png");
        if (w->grabWindow().save(path)) {
            std::printf("%s\n", qPrintable(path));
        } else {
            std::fprintf(stderr, "could not write %s\n", qPrintable(path));
            ++failures;
        }
    }
    int failures = 0;

private:
    QString dir_;
};

}  // namespace screentest
