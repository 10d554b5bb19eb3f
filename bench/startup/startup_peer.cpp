// The peer of the app's start-up benchmark: the smallest Qt Quick window of the same size and
// colour, with one text, reporting its first frame the way the app's test build does.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QUrl>
#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QQmlApplicationEngine engine;
    engine.loadData(R"(
import QtQuick
Window {
    width: 400
    height: 680
    visible: true
    color: "#0F0F10"
    title: "Larkspire"
    Text { anchors.centerIn: parent; text: "Larkspire"; color: "#F5F5F6"; font.pixelSize: 28 }
}
)");
    if (engine.rootObjects().isEmpty()) return 1;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
    if (!window) return 1;
    QObject::connect(
        window, &QQuickWindow::frameSwapped, &app,
        [] {
            static bool once = false;
            if (once) return;
            once = true;
            const auto now = std::chrono::system_clock::now().time_since_epoch();
            std::printf(
                "event firstframe %lld\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
            std::fflush(stdout);
        },
        Qt::DirectConnection);
    return QGuiApplication::exec();
}
