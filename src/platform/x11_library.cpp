/*
 * Loads the X11 libraries at run time and binds their functions into one table, once per process.
 * x11_library() does the loading and reports a failure; x11() then hands out the same table and
 * may be called only after x11_library() has returned one, since it follows the pointer directly.
 */
#include "platform/x11_library.hpp"

namespace orbelo::platform {

namespace {

struct Loaded {
    const X11Library* api = nullptr;
    std::string failure;
};

const Loaded& loaded() {
    // A local static is initialised once even when threads race. A failure is kept too, so there
    // is no second try.
    static const Loaded once = [] {
        Loaded out;
        void* xlib = open_shared_library(ORBELO_X11_SONAME, &out.failure);
        // Each library is opened only when the one before it was, so the reason kept belongs to
        // the first failure.
        void* xtst = xlib ? open_shared_library(ORBELO_XTST_SONAME, &out.failure) : nullptr;
        void* xrandr = xtst ? open_shared_library(ORBELO_XRANDR_SONAME, &out.failure) : nullptr;
        void* xkbcommon = xrandr ? open_shared_library(ORBELO_XKBCOMMON_SONAME, &out.failure) : nullptr;
        if (!xkbcommon) return out;
        auto* api = new X11Library();
        bool ok = true;
#define ORBELO_BIND_XLIB(fn) ORBELO_BIND_LIBRARY_FUNCTION(xlib, *api, ok, fn)
#define ORBELO_BIND_XTST(fn) ORBELO_BIND_LIBRARY_FUNCTION(xtst, *api, ok, fn)
#define ORBELO_BIND_XRANDR(fn) ORBELO_BIND_LIBRARY_FUNCTION(xrandr, *api, ok, fn)
#define ORBELO_BIND_XKBCOMMON(fn) ORBELO_BIND_LIBRARY_FUNCTION(xkbcommon, *api, ok, fn)
        ORBELO_XLIB_FUNCTIONS(ORBELO_BIND_XLIB)
        ORBELO_XTST_FUNCTIONS(ORBELO_BIND_XTST)
        ORBELO_XRANDR_FUNCTIONS(ORBELO_BIND_XRANDR)
        ORBELO_XKBCOMMON_FUNCTIONS(ORBELO_BIND_XKBCOMMON)
#undef ORBELO_BIND_XKBCOMMON
#undef ORBELO_BIND_XRANDR
#undef ORBELO_BIND_XTST
#undef ORBELO_BIND_XLIB
        if (ok) {
            // On success the table is never freed, as x11() hands out references to it.
            out.api = api;
        } else {
            out.failure = "bibliothèques X11 incomplètes";
            delete api;
        }
        return out;
    }();
    return once;
}

}  // namespace

const X11Library* x11_library(std::string* failure) {
    const Loaded& l = loaded();
    if (!l.api && failure) *failure = l.failure;
    return l.api;
}

const X11Library& x11() { return *loaded().api; }

}  // namespace orbelo::platform
