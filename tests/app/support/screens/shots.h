#pragma once
// Writes screenshots of a window into a folder, for people to look at. Two runs of one build give
// the same pictures: they are drawn in software, the text cursor does not blink, endless animations
// (spinners) are held at their start, and a picture is taken once the window has stopped changing.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QMetaObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSignalSpy>
#include <QString>
#include <QStyleHints>
#include <QVariant>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace screentest {

class Shots {
public:
    // Called before the application is made: the scene graph's software renderer draws the same
    // pixels every run, where the OpenGL one's text edges differ by a few pixels between runs.
    static void drawInSoftware() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }

    explicit Shots(QString dir) : dir_(std::move(dir)) {
        QDir().mkpath(dir_);
        // A blinking cursor is on or off by chance when the picture is taken; a steady one is on.
        QGuiApplication::styleHints()->setCursorFlashTime(0);
    }

    // The whole display, for what the window does not hold (the tray's menu, a window of its own).
    void takeScreen(const QString& name) {
        QScreen* screen = QGuiApplication::primaryScreen();
        save(screen ? screen->grabWindow(0).toImage() : QImage(), name);
    }

    void take(QQuickWindow* w, const QString& name) { save(settled(w), name); }
    int failures = 0;

private:
    void save(const QImage& picture, const QString& name) {
        const QString path = dir_ + QLatin1Char('/') + name + QStringLiteral(".png");
        if (!picture.isNull() && picture.save(path)) {
            std::printf("%s\n", qPrintable(path));
        } else {
            std::fprintf(stderr, "could not write %s\n", qPrintable(path));
            ++failures;
        }
    }

    // An endless animation of one item property, stopped while a picture is taken.
    struct Held {
        QObject* animation;
        QObject* target;
        const char* property;
        QVariant from;
    };

    // The animated property of the animators the screens run endlessly.
    static const char* animatedProperty(const QMetaObject* type) {
        static const struct {
            const char* type;
            const char* property;
        } animators[] = {{"QQuickRotationAnimator", "rotation"},
                         {"QQuickXAnimator", "x"},
                         {"QQuickYAnimator", "y"},
                         {"QQuickScaleAnimator", "scale"},
                         {"QQuickOpacityAnimator", "opacity"}};
        for (; type; type = type->superClass())
            for (const auto& a : animators)
                if (std::strcmp(type->className(), a.type) == 0) return a.property;
        return nullptr;
    }

    static void holdEndless(QQuickItem* item, std::vector<Held>& held) {
        for (QObject* child : item->children()) {
            const char* property = animatedProperty(child->metaObject());
            if (!property || child->property("loops").toInt() >= 0 || !child->property("running").toBool())
                continue;
            auto* target = child->property("target").value<QObject*>();
            if (!target) target = item;
            held.push_back({child, target, property, child->property("from")});
            child->setProperty("running", false);
        }
        for (QQuickItem* c : item->childItems()) holdEndless(c, held);
    }

    // The window after the frame a requested update draws; FRAMED is false when no frame came, which
    // a window does when nothing in it has changed.
    static QImage grab(QQuickWindow* w, const std::vector<Held>& held, bool& framed) {
        // A stopped animator writes its last value back on a later frame; its start wins.
        for (const Held& h : held) h.target->setProperty(h.property, h.from);
        QSignalSpy spy(w, &QQuickWindow::frameSwapped);
        w->requestUpdate();
        framed = spy.wait(250);
        return w->grabWindow();
    }

    // The window once three frames in a row look the same (transitions and fades have ended), or
    // once it draws no new frame and looks as it did.
    static QImage settled(QQuickWindow* w) {
        std::vector<Held> held;
        holdEndless(w->contentItem(), held);
        bool framed = true;
        QImage last = grab(w, held, framed);
        for (int same = 0, frames = 0; same < 2 && frames < 300; ++frames) {
            QImage next = grab(w, held, framed);
            same = next == last ? same + 1 : 0;
            last = std::move(next);
            if (!framed && same > 0) break;
        }
        for (const Held& h : held) h.animation->setProperty("running", true);
        return last;
    }

    QString dir_;
};

}  // namespace screentest
