#include "ui/gui_thread.hpp"

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <mutex>
#include <utility>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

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
#if defined(__SANITIZE_THREAD__)
    // Qt hands the call to its thread through its event queue, under a lock of its own (a
    // futex in a library not built for ThreadSanitizer) that the sanitizer cannot see: the
    // handover is told to it here, on one address as the queue's lock is one, so that what the
    // caller wrote before posting, the call's own closure included, is ordered before the call.
    // Qt's own record of the call, written by invokeMethod below and read by Qt's thread before
    // the call starts, is left out of the sanitizer's view.
    static char handover;
    fn = [fn = std::move(fn)] {
        __tsan_acquire(&handover);
        fn();
    };
    __tsan_release(&handover);
#endif
    std::lock_guard lock(context_mutex());
    if (!g_context) return false;
#if defined(__SANITIZE_THREAD__)
    __tsan_ignore_thread_begin();
    const bool posted = QMetaObject::invokeMethod(g_context, std::move(fn), Qt::QueuedConnection);
    __tsan_ignore_thread_end();
    return posted;
#else
    return QMetaObject::invokeMethod(g_context, std::move(fn), Qt::QueuedConnection);
#endif
}

bool on_gui_thread() {
    std::lock_guard lock(context_mutex());
    return g_context && g_context->thread() == QThread::currentThread();
}

}  // namespace orbelo
