// Objects of the user-interface thread that a background job shares. A
// QObject may only be destroyed on the thread it lives on, yet whichever
// side drops the last reference to a shared_ptr runs the destructor: a
// worker whose dialog closed first would die on its own thread.
//
// Qt Core only.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <memory>
#include <utility>

namespace kelvane {

// A new T (a QObject, made on the thread it is to live on) whose last
// reference, dropped on any thread, destroys it on its own thread: at once
// when dropped there, otherwise by a call queued to that thread's event
// loop. Should that loop never run again, it goes with the application
// object (destroyed on that thread too).
template <class T, class... Args>
std::shared_ptr<T> make_ui_owned(Args&&... args) {
    return std::shared_ptr<T>(new T(std::forward<Args>(args)...), [](T* object) {
        if (object->thread() == QThread::currentThread()) {
            delete object;
            return;
        }
        QCoreApplication* app = QCoreApplication::instance();
        // Without the application object the process is ending: left to it.
        if (!app || app->thread() != object->thread()) return;
        QMetaObject::invokeMethod(app, [owned = std::unique_ptr<T>(object)] {}, Qt::QueuedConnection);
    });
}

}  // namespace kelvane
