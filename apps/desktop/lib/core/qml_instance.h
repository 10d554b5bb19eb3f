#pragma once

#include <QQmlEngine>

// The one C++-owned object that QML receives for a singleton type whose class has no default
// constructor: the app sets it before the QML engine loads, the type's static create() hands it out.
template <class T>
class QmlInstance {
public:
    static void set(T* object) { slot() = object; }
    static T* get() { return slot(); }
    static T* create(QQmlEngine*, QJSEngine*) {
        if (slot()) QQmlEngine::setObjectOwnership(slot(), QQmlEngine::CppOwnership);
        return slot();
    }

private:
    static T*& slot() {
        static T* object = nullptr;
        return object;
    }
};
