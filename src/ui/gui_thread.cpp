#include "ui/gui_thread.hpp"

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <mutex>

namespace orbelo {

namespace {

std::mutex& context_mutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}
QObject* g_context = nullptr;

}  // namespace

void set_gui_context(QObject* context) {
    std::lock_guard lock(context_mutex());
    g_context = context;
}

bool gui_post(std::function<void()> fn) {
    std::lock_guard lock(context_mutex());
    if (!g_context) return false;
    return QMetaObject::invokeMethod(g_context, std::move(fn), Qt::QueuedConnection);
}

bool on_gui_thread() {
    std::lock_guard lock(context_mutex());
    return g_context && g_context->thread() == QThread::currentThread();
}

}  // namespace orbelo
