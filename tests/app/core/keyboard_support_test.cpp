// The focused control stays in view while its page's layout moves under it, until the person
// scrolls the page themselves.
#include "core/keyboard_support.h"

#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

namespace {

// A page of a growing panel above two buttons, taller than its window.
constexpr const char* kPage = R"(
import QtQuick
import QtQuick.Controls.Basic
Window {
    width: 200
    height: 200
    visible: true
    Flickable {
        objectName: "page"
        anchors.fill: parent
        contentHeight: column.implicitHeight
        Column {
            id: column
            width: parent.width
            Rectangle { objectName: "panel"; width: 200; height: 100 }
            Button { objectName: "first"; height: 40; text: "First" }
            Rectangle { width: 200; height: 120 }
            Button { objectName: "last"; height: 40; text: "Last" }
        }
    }
}
)";

class KeyboardSupportTest : public ::testing::Test {
protected:
    void SetUp() override {
        QQmlComponent component(&engine);
        component.setData(kPage, QUrl());
        root.reset(component.create());
        ASSERT_NE(root, nullptr) << component.errorString().toStdString();
        window = qobject_cast<QQuickWindow*>(root.get());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        keys = std::make_unique<KeyboardSupport>(window);
        page = root->findChild<QQuickItem*>(QStringLiteral("page"));
        panel = root->findChild<QQuickItem*>(QStringLiteral("panel"));
        last = root->findChild<QQuickItem*>(QStringLiteral("last"));
        ASSERT_TRUE(page && panel && last);
    }

    // Lets the window lay out and draw one frame, and the work queued behind it run.
    void frame() {
        QSignalSpy swapped(window, &QQuickWindow::frameSwapped);
        window->update();
        ASSERT_TRUE(swapped.wait(10000));
        QCoreApplication::processEvents();
    }

    bool inView(QQuickItem* item) const {
        const QRectF r = item->mapRectToItem(page, QRectF(0, 0, item->width(), item->height()));
        return r.top() >= 0 && r.bottom() <= page->height();
    }

    QQmlEngine engine;
    std::unique_ptr<QObject> root;
    QQuickWindow* window = nullptr;
    std::unique_ptr<KeyboardSupport> keys;
    QQuickItem* page = nullptr;
    QQuickItem* panel = nullptr;
    QQuickItem* last = nullptr;
};

TEST_F(KeyboardSupportTest, a_panel_opening_above_the_focused_control_leaves_it_in_view) {
    last->forceActiveFocus(Qt::TabFocusReason);
    frame();
    ASSERT_TRUE(inView(last));
    // In steps, as an animation grows it.
    for (int height = 150; height <= 400; height += 50) {
        panel->setHeight(height);
        frame();
        EXPECT_TRUE(inView(last)) << "panel at " << height;
    }
}

TEST_F(KeyboardSupportTest, once_the_person_scrolls_the_page_stays_where_they_put_it) {
    last->forceActiveFocus(Qt::TabFocusReason);
    frame();
    ASSERT_GT(page->property("contentY").toReal(), 0);
    page->setProperty("contentY", 0);
    frame();
    panel->setHeight(300);
    frame();
    EXPECT_EQ(page->property("contentY").toReal(), 0);
}

}  // namespace
