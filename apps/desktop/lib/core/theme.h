/*
 * Two QML singletons hand out the app's fixed look: LkColors holds the page colours, LkTheme the
 * colours that carry a meaning and the sizes of cards, inputs and buttons. Every getter is static
 * and returns a constant, so the properties are CONSTANT and C++ can read them without an
 * instance, as TrayAwareApp does with LkColors::background for the window.
 */
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QObject>

// The four page colours that every screen reads.
class LkColors : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QColor background READ background CONSTANT)
    Q_PROPERTY(QColor card READ card CONSTANT)
    Q_PROPERTY(QColor border READ border CONSTANT)
    Q_PROPERTY(QColor muted READ muted CONSTANT)
public:
    using QObject::QObject;
    // QColor::fromRgba reads 0xAARRGGBB, so the leading FF makes each of these colours fully
    // opaque.
    static QColor background() { return QColor::fromRgba(0xFF0F0F10); }
    static QColor card() { return QColor::fromRgba(0xFF19191B); }
    static QColor border() { return QColor::fromRgba(0xFF29292B); }
    static QColor muted() { return QColor::fromRgba(0xFF8A8A8E); }
};

// lkDarkTheme: the one theme in use (dark), with the colours that carry a meaning.
class LkTheme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QColor accent READ accent CONSTANT)
    Q_PROPERTY(QColor secondary READ secondary CONSTANT)
    Q_PROPERTY(QColor text READ text CONSTANT)
    Q_PROPERTY(QColor connected READ connected CONSTANT)
    Q_PROPERTY(QColor transition READ transition CONSTANT)
    Q_PROPERTY(int cardRadius READ cardRadius CONSTANT)
    Q_PROPERTY(int inputRadius READ inputRadius CONSTANT)
    Q_PROPERTY(int buttonMinWidth READ buttonMinWidth CONSTANT)
    Q_PROPERTY(int buttonMinHeight READ buttonMinHeight CONSTANT)
public:
    using QObject::QObject;
    // These use the same opaque 0xAARRGGBB form. Because the properties are CONSTANT, QML reads
    // each value once and never watches it for changes.
    static QColor accent() { return QColor::fromRgba(0xFFE11D2A); }     // primary actions, errors
    static QColor secondary() { return QColor::fromRgba(0xFF3DD68C); }  // success
    static QColor text() { return QColor::fromRgba(0xFFF5F5F6); }
    static QColor connected() { return QColor::fromRgba(0xFF38C96B); }   // connected, active, received
    static QColor transition() { return QColor::fromRgba(0xFFFFB020); }  // connecting, disconnecting
    // The radii and minimum button sizes are plain ints that the screens use as given.
    static int cardRadius() { return 18; }
    static int inputRadius() { return 12; }
    static int buttonMinWidth() { return 140; }
    static int buttonMinHeight() { return 48; }
};
