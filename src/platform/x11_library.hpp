#pragma once
// Xlib and the extensions the desktop services use (XTest, RECORD, RandR) with xkbcommon's
// keysym names, opened at the first display: a start without one (headless, before the
// listener) does not load the eleven libraries they bring. Every call goes through x11().
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/record.h>
#include <xkbcommon/xkbcommon.h>

#include <string>

#include "base/shared_library.hpp"

namespace orbelo::platform {

// clang-format off
#define ORBELO_XLIB_FUNCTIONS(F)                                                               \
    F(XInitThreads) F(XOpenDisplay) F(XCloseDisplay) F(XSetErrorHandler) F(XGetErrorText)     \
    F(XSync) F(XFlush) F(XFree) F(XPending) F(XNextEvent) F(XIfEvent) F(XSendEvent)            \
    F(XSelectInput) F(XInternAtom) F(XGetAtomName) F(XCreateWindow) F(XDestroyWindow)          \
    F(XChangeProperty) F(XDeleteProperty) F(XGetWindowProperty) F(XConvertSelection)           \
    F(XGetSelectionOwner) F(XSetSelectionOwner) F(XFetchName) F(XGetClassHint) F(XGetImage)    \
    F(XGetInputFocus) F(XQueryTree) F(XKeysymToKeycode) F(XQueryKeymap) F(XStringToKeysym)     \
    F(XGrabKey) F(XUngrabKey) F(XQueryExtension) F(XkbGetState) F(XkbKeycodeToKeysym)          \
    F(XkbQueryExtension) F(XkbSelectEvents) F(XkbSelectEventDetails) F(XkbGetMap)               \
    F(XkbFreeKeyboard) F(XkbKeysymToModifiers)
// clang-format on
// clang-format off
#define ORBELO_XTST_FUNCTIONS(F)                                                               \
    F(XTestQueryExtension) F(XTestFakeKeyEvent) F(XTestFakeButtonEvent) F(XTestFakeMotionEvent) \
    F(XTestFakeRelativeMotionEvent) F(XRecordQueryVersion) F(XRecordAllocRange)                \
    F(XRecordCreateContext) F(XRecordEnableContextAsync) F(XRecordProcessReplies)              \
    F(XRecordDisableContext) F(XRecordFreeContext) F(XRecordFreeData)
// clang-format on
// clang-format off
#define ORBELO_XRANDR_FUNCTIONS(F)                                                             \
    F(XRRQueryExtension) F(XRRGetScreenResourcesCurrent) F(XRRFreeScreenResources)            \
    F(XRRGetOutputPrimary)                                                                     \
    F(XRRGetOutputInfo) F(XRRFreeOutputInfo) F(XRRGetCrtcInfo) F(XRRFreeCrtcInfo)
// clang-format on
#define ORBELO_XKBCOMMON_FUNCTIONS(F) F(xkb_keysym_to_utf8)

struct X11Library {
    ORBELO_XLIB_FUNCTIONS(ORBELO_LIBRARY_FUNCTION)
    ORBELO_XTST_FUNCTIONS(ORBELO_LIBRARY_FUNCTION)
    ORBELO_XRANDR_FUNCTIONS(ORBELO_LIBRARY_FUNCTION)
    ORBELO_XKBCOMMON_FUNCTIONS(ORBELO_LIBRARY_FUNCTION)
};

// Opened once; nothing when a library or one of its functions is missing, with the reason in
// `failure`.
const X11Library* x11_library(std::string* failure = nullptr);

// The functions, once x11_library() has given them: every call follows a display opened
// through it.
const X11Library& x11();

}  // namespace orbelo::platform
