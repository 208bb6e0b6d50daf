/*
 * Reads, writes, saves and restores the X11 clipboard, and reads and writes the text of the
 * primary selection. Public operations run on the caller's thread, one at a time; the first one
 * opens the display, creates a small window and starts a thread that alternates between posted
 * closures and X events. Short jobs go through call() and reads through fetch(), and both wait on
 * a future with a time limit. While this window owns a selection, the same thread answers other
 * programs from the stored items, piece by piece when they are large. Selection state has no lock
 * because only that thread touches it, so new code must reach it from a posted task.
 */
#include "platform/clipboard_x11.hpp"

#include "platform/x11_library.hpp"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include "base/text.hpp"

// Xlib's Status macro would shadow orbelo::Status.
#undef Status

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/threads.hpp"
#include "platform/x11_display.hpp"

namespace orbelo::platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long a caller waits for the clipboard thread to run a short task.
constexpr std::chrono::seconds TASK_BOUND{10};
// Upper bound for one whole transfer seen from the caller (the thread enforces the
// no-progress limit on its own).
constexpr std::chrono::seconds FETCH_BOUND{120};

// Converts for the STRING target, which is Latin-1 by X convention. Code points up to 0xFF become
// one byte and others become '?': U+00E9 gives the byte 0xE9, while U+20AC gives '?'.
std::string utf8_to_latin1(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : utf8_code_points(text, U'?')) out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
    return out;
}

// One representation we offer while owning the selection.
struct OwnedItem {
    // The name a requestor asks for; it can differ from `type`, as with TEXT, which is answered
    // with type UTF8_STRING.
    Atom target = None;
    Atom type = None;
    // Item size in bits (8, 16 or 32), which change_property uses to cut `data` into items.
    int format = 8;
    // Shared so that several targets can use one buffer, and so that a transfer in progress keeps
    // its bytes after the selection is replaced or lost.
    std::shared_ptr<const std::string> data;  // 16 and 32 bit items stored as 2 / 4 bytes
};

// One converted value as received. 16 and 32 bit items are packed as 2 and 4 bytes in host order,
// the same layout OwnedItem uses. In a FetchResult, an empty optional means there is no such
// representation, while an error means the exchange itself failed.
struct Fetched {
    std::string data;
    Atom type = None;
    int format = 8;
};
using FetchResult = Result<std::optional<Fetched>>;

class X11Clipboard final : public Clipboard {
public:
    // Opens nothing yet: the connection and the thread come with the first operation, so a missing
    // display is reported there as an error.
    explicit X11Clipboard(X11ClipboardOptions options) : options_(std::move(options)) {}
    ~X11Clipboard() override { stop(); }

    Result<std::optional<std::string>> read_text() override {
        std::lock_guard api(api_mutex_);
        if (auto started = start(); !started) return tl::unexpected(started.error());
        return text_of(clipboard_);
    }

    Result<std::optional<std::string>> read_primary() override {
        std::lock_guard api(api_mutex_);
        if (auto started = start(); !started) return tl::unexpected(started.error());
        return text_of(primary_);
    }

    Status write_text(const std::string& text) override {
        std::lock_guard api(api_mutex_);
        if (auto started = start(); !started) return started;
        // The items are built on the caller's thread and moved into the closure, which therefore
        // owns all its data and can still run after the caller has timed out.
        return call<Status>([this, items = text_items(text)]() mutable { return take_ownership(std::move(items)); });
    }

    Status write_primary(const std::string& text) override {
        std::lock_guard api(api_mutex_);
        if (auto started = start(); !started) return started;
        return call<Status>([this, items = text_items(text)]() mutable -> Status {
            Display* d = display_.get();
            // Taken before the selection is claimed, so it is no later than the real start of
            // ownership; serve() refuses requests carrying an older time.
            primary_since_ = server_time();
            primary_items_ = std::move(items);
            x11().XSetSelectionOwner(d, primary_, window_, CurrentTime);
            // The request to take a selection has no reply, so the server is asked who owns it
            // now. On failure the items are dropped and nothing is offered.
            primary_owning_ = x11().XGetSelectionOwner(d, primary_) == window_;
            if (!primary_owning_) {
                primary_items_.clear();
                return fail(ErrorKind::io, "Impossible d'écrire la sélection primaire",
                            "XSetSelectionOwner(PRIMARY) did not take");
            }
            return {};
        });
    }

    Status clear() override {
        std::lock_guard api(api_mutex_);
        if (auto started = start(); !started) return started;
        return call<Status>([this]() -> Status {
            // Our items go first, so serve() stops offering them even if the server call below
            // fails.
            owned_.clear();
            owning_ = false;
            X11ErrorTrap trap(display_.get());
            x11().XSetSelectionOwner(display_.get(), clipboard_, None, CurrentTime);
            if (trap.failed() || x11().XGetSelectionOwner(display_.get(), clipboard_) != None)
                return fail(ErrorKind::io, "Impossible de vider le presse-papier",
                            "x11().XSetSelectionOwner(None) did not take");
            return {};
        });
    }

    Result<ClipboardContents> snapshot() override {
        std::lock_guard api(api_mutex_);
        if (auto started = start(); !started) return tl::unexpected(started.error());
        // When we own the clipboard, the stored items are copied directly. An empty optional means
        // someone else owns it, or nobody does, and the targets must be fetched.
        auto own = call<Result<std::optional<ClipboardContents>>>(
            [this]() -> Result<std::optional<ClipboardContents>> { return owned_contents(); });
        if (!own) return tl::unexpected(own.error());
        if (*own) return **own;

        ClipboardContents contents;
        auto targets = fetch(clipboard_, targets_);
        if (!targets) return tl::unexpected(targets.error());
        std::vector<Atom> wanted;
        // TARGETS is a list of atoms in 32 bit items. With no owner the fetch yields nothing, the
        // fallback below is tried, its fetches also yield nothing, and the snapshot ends up empty.
        if (*targets && (*targets)->format == 32) {
            const std::string& raw = (*targets)->data;
            // Reads only complete atoms: 10 bytes give the atoms at offsets 0 and 4, and the last
            // 2 bytes are ignored.
            for (std::size_t i = 0; i + 4 <= raw.size(); i += 4) {
                std::uint32_t atom = 0;
                std::memcpy(&atom, raw.data() + i, 4);
                // Drops targets that are protocol requests rather than content, and repeats, so
                // that each representation is fetched once. Asking for something like DELETE would
                // make the owner act instead of returning data.
                if (atom != None && !is_meta_target(atom) &&
                    std::find(wanted.begin(), wanted.end(), atom) == wanted.end())
                    wanted.push_back(atom);
            }
        } else {
            // An owner that does not list its targets: keep at least its text.
            wanted = {utf8_string_, XA_STRING};
        }
        // Bytes kept so far. With a limit of 100 and targets of 60, 50 and 30 bytes, the second
        // would make 110 and is left out, while the third still fits and the total is 90.
        std::size_t total = 0;
        for (Atom target : wanted) {
            auto fetched = fetch(clipboard_, target);
            if (!fetched) {
                // An owner that stops answering would stall every later target too.
                get_logger("clipboard")->warn("snapshot stopped: {}", fetched.error().detail);
                // What was collected up to here is still returned as a success, so a snapshot can
                // be partial.
                break;
            }
            // The owner listed this target but gave no value for it; the others are still worth
            // asking for.
            if (!*fetched) continue;
            Fetched& f = **fetched;
            if (f.type == incr_) continue;
            if (total + f.data.size() > options_.snapshot_limit) {
                get_logger("clipboard")->warn("snapshot: target left out, over {} bytes", options_.snapshot_limit);
                continue;
            }
            total += f.data.size();
            // Atoms are turned into names, which stay meaningful after the connection closes;
            // restore() interns them again. The lookup uses the display, so it runs on the
            // clipboard thread.
            auto names = call<std::pair<std::string, std::string>>([this, target, type = f.type] {
                return std::pair{atom_name(target), atom_name(type)};
            });
            contents.items.push_back({std::move(names.first), std::move(f.data), std::move(names.second), f.format});
        }
        return contents;
    }

    Status restore(const ClipboardContents& contents) override {
        // Must come before the lock: clear() takes api_mutex_ itself, and locking a std::mutex
        // twice from one thread is not allowed.
        if (contents.empty()) return clear();
        std::lock_guard api(api_mutex_);
        if (auto started = start(); !started) return started;
        // Copies the contents, because the task may run after the caller has timed out and
        // released its own.
        return call<Status>([this, contents]() -> Status {
            std::vector<OwnedItem> items;
            for (const auto& item : contents.items) {
                if (item.format.empty()) continue;
                Atom target = x11().XInternAtom(display_.get(), item.format.c_str(), False);
                // serve() answers TARGETS and TIMESTAMP itself with current values; a saved copy
                // of them would be out of date.
                if (is_meta_target(target)) continue;
                // Items from a source that recorded no property type use the target name as their
                // type, the usual pairing for formats such as image/png.
                Atom type = item.type.empty() ? target : x11().XInternAtom(display_.get(), item.type.c_str(), False);
                int bits = (item.bits == 16 || item.bits == 32) ? item.bits : 8;
                items.push_back({target, type, bits, std::make_shared<const std::string>(item.data)});
            }
            return take_ownership(std::move(items));
        });
    }

private:
    // Tries the text targets from the most to the least precise encoding and returns the first 8
    // bit answer. A refused target moves on to the next, but an error ends the search, so a silent
    // owner costs one timeout rather than four.
    Result<std::optional<std::string>> text_of(Atom selection) {
        for (Atom target : {utf8_string_, text_plain_utf8_, XA_STRING, text_}) {
            auto fetched = fetch(selection, target);
            if (!fetched) return tl::unexpected(fetched.error());
            if (!*fetched) continue;
            const Fetched& f = **fetched;
            if (f.format != 8) continue;
            // The encoding follows the type the owner returned, not the target requested: an owner
            // may answer TEXT with STRING, which is Latin-1. Any other type is passed on unchanged
            // as UTF-8.
            if (f.type == XA_STRING) return std::optional<std::string>(latin1_to_utf8(f.data));
            return std::optional<std::string>(f.data);
        }
        return std::optional<std::string>();
    }

    // Builds the targets offered for a text: four share the UTF-8 buffer and STRING has a Latin-1
    // copy. Runs on the caller's thread; it may read the atoms because start() sets them before
    // the thread exists and they do not change afterwards.
    std::vector<OwnedItem> text_items(const std::string& text) const {
        auto utf8 = std::make_shared<const std::string>(text);
        auto latin1 = std::make_shared<const std::string>(utf8_to_latin1(text));
        return {
            {utf8_string_, utf8_string_, 8, utf8}, {text_plain_utf8_, text_plain_utf8_, 8, utf8},
            {text_, utf8_string_, 8, utf8},        {XA_STRING, XA_STRING, 8, latin1},
            {text_plain_, text_plain_, 8, utf8},
        };
    }

    // The single read in progress, from the conversion request until its promise is answered by a
    // result, a refusal, a timeout or closing.
    struct Fetch {
        Atom selection = None;
        Atom target = None;
        // Set once the owner has announced a piecewise transfer; from then on property changes,
        // not SelectionNotify, drive the read.
        bool incremental = false;
        Fetched value;
        // Moved forward on each piece, so it limits the time without progress rather than the
        // whole transfer.
        Clock::time_point deadline;
        std::shared_ptr<std::promise<FetchResult>> done;
    };

    // A large item being sent to one requestor through one property. The next piece is written
    // when the requestor deletes the previous one, and `offset` counts the bytes already written.
    struct IncrSend {
        Window requestor = None;
        Atom property = None;
        Atom type = None;
        int format = 8;
        std::shared_ptr<const std::string> data;
        std::size_t offset = 0;
        Clock::time_point deadline;
    };

    // --- caller side -------------------------------------------------------------------

    Status start() {
        // A joinable thread is the mark of a completed start, so later calls return here. Callers
        // hold api_mutex_, which keeps two of them from starting it twice.
        if (thread_.joinable()) return {};
        auto display = X11Display::open(options_.display);
        if (!display) return tl::unexpected(display.error());
        display_ = std::move(*display);
        Display* d = display_.get();
        XSetWindowAttributes attributes{};
        // Without PropertyChangeMask the window would get no PropertyNotify: pieces of a large
        // read would go unseen and server_time() would wait forever.
        attributes.event_mask = PropertyChangeMask;
        window_ = x11().XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                                      CopyFromParent, CWEventMask, &attributes);
        clipboard_ = x11().XInternAtom(d, "CLIPBOARD", False);
        primary_ = XA_PRIMARY;
        targets_ = x11().XInternAtom(d, "TARGETS", False);
        timestamp_ = x11().XInternAtom(d, "TIMESTAMP", False);
        multiple_ = x11().XInternAtom(d, "MULTIPLE", False);
        incr_ = x11().XInternAtom(d, "INCR", False);
        utf8_string_ = x11().XInternAtom(d, "UTF8_STRING", False);
        text_ = x11().XInternAtom(d, "TEXT", False);
        text_plain_ = x11().XInternAtom(d, "text/plain", False);
        text_plain_utf8_ = x11().XInternAtom(d, "text/plain;charset=utf-8", False);
        transfer_property_ = x11().XInternAtom(d, "ORBELO_CLIPBOARD", False);
        time_property_ = x11().XInternAtom(d, "ORBELO_TIMESTAMP", False);
        // Targets that trigger an action or belong to a toolkit rather than hold content. Together
        // with the three protocol targets below, they are left out of snapshots and restores.
        for (const char* name : {"SAVE_TARGETS", "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY", "_QT_SELECTION"})
            meta_.insert(x11().XInternAtom(d, name, False));
        meta_.insert(targets_);
        meta_.insert(timestamp_);
        meta_.insert(multiple_);
        x11().XFlush(d);
        // Non-blocking at both ends: a full pipe must not stall post(), and the loop drains it by
        // reading until nothing is left.
        if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) {
            // Undone completely so that the next operation can try again from the beginning.
            x11().XDestroyWindow(d, window_);
            display_.reset();
            return fail(ErrorKind::io, "Presse-papier indisponible", "pipe2 failed");
        }
        // Last step, since loop() uses the display, the window and the pipe as soon as it runs.
        thread_ = start_thread("x11-clipboard", [this] { loop(); });
        return {};
    }

    void stop() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(tasks_mutex_);
            stopping_ = true;
        }
        // Brings the thread out of poll() at once; otherwise it could sleep for up to a second
        // before seeing the flag.
        wake();
        // The window, display and pipe are released only after the join, because the thread uses
        // them until it returns.
        thread_.join();
        x11().XDestroyWindow(display_.get(), window_);
        display_.reset();
        close(wake_[0]);
        close(wake_[1]);
    }

    void post(std::function<void()> task) {
        {
            std::lock_guard lock(tasks_mutex_);
            tasks_.push_back(std::move(task));
        }
        wake();
    }

    void wake() {
        char byte = 1;
        // A failed write on a full pipe can be ignored: the bytes already there are enough to wake
        // the thread.
        [[maybe_unused]] auto n = write(wake_[1], &byte, 1);
    }

    // Runs `fn` on the clipboard thread and waits for its result. It must be called from another
    // thread: on the clipboard thread it would wait for a task that cannot start until it returns.
    template <class R>
    R call(std::function<R()> fn) {
        // Shared with the task, so that a task finishing after the caller gave up still has a
        // valid promise to fill.
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        post([promise, fn = std::move(fn)] {
            // An exception goes to the waiting caller through the future; left uncaught on the
            // thread, it would end the process.
            try {
                promise->set_value(fn());
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
        if (future.wait_for(TASK_BOUND) != std::future_status::ready) {
            // A result type that can carry an Error reports the timeout as one. Others, such as
            // the pair of names in snapshot(), have no room for it and throw.
            if constexpr (std::is_constructible_v<R, tl::unexpected<Error>>)
                return fail(ErrorKind::timeout, "Le presse-papier ne répond pas", "clipboard thread did not answer");
            else
                throw std::runtime_error("clipboard thread did not answer");
        }
        return future.get();
    }

    // Unlike call(), the posted task only starts the exchange; later X events or expire() fulfil
    // the promise. The long wait allows for large transfers that keep making progress.
    FetchResult fetch(Atom selection, Atom target) {
        auto promise = std::make_shared<std::promise<FetchResult>>();
        auto future = promise->get_future();
        post([this, selection, target, promise] { begin_fetch(selection, target, promise); });
        if (future.wait_for(FETCH_BOUND) != std::future_status::ready)
            return fail(ErrorKind::timeout, "Le presse-papier ne répond pas", "clipboard transfer did not end");
        return future.get();
    }

    // --- clipboard thread ----------------------------------------------------------------

    void loop() {
        Display* d = display_.get();
        const int x_fd = ConnectionNumber(d);
        for (;;) {
            std::deque<std::function<void()>> tasks;
            {
                std::lock_guard lock(tasks_mutex_);
                if (stopping_) break;
                // Takes the whole queue so that the tasks run without the lock, and post() does
                // not have to wait for them.
                tasks.swap(tasks_);
            }
            for (auto& task : tasks) task();
            // Empties Xlib's own queue before sleeping: events already read from the socket would
            // not make poll() return.
            while (x11().XPending(d)) {
                XEvent event;
                x11().XNextEvent(d, &event);
                handle_event(event);
            }
            expire(Clock::now());
            // Sends the buffered requests before sleeping; an unsent conversion request would
            // never get an answer.
            x11().XFlush(d);

            // Longest sleep when no transfer is pending; an X event or a byte in the pipe ends it
            // sooner.
            int timeout_ms = 1000;
            if (auto next = next_deadline()) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now());
                // The cast rounds down, so 0.4 ms left becomes 0, and the added 1 avoids spinning
                // until the deadline. A deadline already passed is clamped to 0 and poll() returns
                // immediately.
                timeout_ms = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 1000));
            }
            pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            poll(fds, 2, timeout_ms);
            if (fds[1].revents & POLLIN) {
                char buffer[64];
                while (read(wake_[0], buffer, sizeof buffer) > 0) {
                }
            }
        }
        // Answers a caller still waiting in fetch(), which would otherwise stay there until its
        // own limit.
        if (fetch_) {
            fetch_->done->set_value(fail(ErrorKind::cancelled, "Presse-papier fermé", "clipboard closing"));
            fetch_.reset();
        }
    }

    // The earliest deadline among the current read and all sends, or nothing when both are idle,
    // in which case the loop uses its default sleep.
    std::optional<Clock::time_point> next_deadline() const {
        std::optional<Clock::time_point> next;
        if (fetch_) next = fetch_->deadline;
        for (const auto& send : sends_)
            if (!next || send.deadline < *next) next = send.deadline;
        return next;
    }

    void expire(Clock::time_point now) {
        if (fetch_ && now >= fetch_->deadline) {
            get_logger("clipboard")->warn("clipboard read of {} timed out", atom_name(fetch_->target));
            fetch_->done->set_value(
                fail(ErrorKind::timeout, "Le presse-papier ne répond pas", "selection owner did not answer in time"));
            fetch_.reset();
        }
        for (auto it = sends_.begin(); it != sends_.end();) {
            if (now >= it->deadline) {
                get_logger("clipboard")->warn("incremental clipboard transfer abandoned");
                // Copied before the erase invalidates it. The erase must come first, since
                // forget_requestor() looks through sends_ for transfers still using that window.
                Window requestor = it->requestor;
                it = sends_.erase(it);
                forget_requestor(requestor);
            } else {
                ++it;
            }
        }
    }

    void handle_event(XEvent& event) {
        switch (event.type) {
            case SelectionRequest: serve(event.xselectionrequest); break;
            case SelectionClear:
                if (event.xselectionclear.selection == primary_ && event.xselectionclear.window == window_ &&
                    x11().XGetSelectionOwner(display_.get(), primary_) != window_) {
                    primary_owning_ = false;
                    primary_items_.clear();
                }
                if (event.xselectionclear.selection == clipboard_ && event.xselectionclear.window == window_ &&
                    // A clear left over from before we took the selection again is stale.
                    x11().XGetSelectionOwner(display_.get(), clipboard_) != window_) {
                    owning_ = false;
                    owned_.clear();
                }
                break;
            case SelectionNotify: on_selection_notify(event.xselection); break;
            case PropertyNotify: on_property_notify(event.xproperty); break;
            default: break;
        }
    }

    // A server timestamp, from a zero-length append to our own window.
    Time server_time() {
        Display* d = display_.get();
        x11().XChangeProperty(d, window_, time_property_, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
        XEvent event;
        // Xlib takes a plain function pointer, so the lambda captures nothing and receives the
        // object through `arg`.
        auto is_ours = [](Display*, XEvent* e, XPointer arg) -> Bool {
            auto* self = reinterpret_cast<X11Clipboard*>(arg);
            return e->type == PropertyNotify && e->xproperty.window == self->window_ &&
                   e->xproperty.atom == self->time_property_;
        };
        // Blocks until the matching event arrives and removes only that one; other events stay
        // queued in order for loop().
        x11().XIfEvent(d, &event, is_ours, reinterpret_cast<XPointer>(this));
        return event.xproperty.time;
    }

    Status take_ownership(std::vector<OwnedItem> items) {
        // Nothing to offer: the stored items are dropped and the server is not asked for
        // ownership.
        if (items.empty()) {
            owned_.clear();
            owning_ = false;
            return {};
        }
        Display* d = display_.get();
        // Event timestamps can lag behind the server clock that another client's CurrentTime
        // request used, and an older time would be ignored: take it with CurrentTime and keep
        // a timestamp no later than the real one for TIMESTAMP and stale requests.
        owned_since_ = server_time();
        owned_ = std::move(items);
        x11().XSetSelectionOwner(d, clipboard_, window_, CurrentTime);
        // The server is asked because a refused or overtaken claim gives no error here; success is
        // reported only if our window is the owner.
        if (Window owner = x11().XGetSelectionOwner(d, clipboard_); owner != window_) {
            owned_.clear();
            owning_ = false;
            return fail(
                ErrorKind::io, "Impossible d'écrire dans le presse-papier",
                "XSetSelectionOwner did not take, owner " + std::to_string(owner) + " we " + std::to_string(window_));
        }
        owning_ = true;
        return {};
    }

    bool is_meta_target(Atom atom) const { return meta_.count(atom) > 0; }

    std::string atom_name(Atom atom) {
        // None names no atom, and asking the server about it would raise an X error.
        if (atom == None) return {};
        X11ErrorTrap trap(display_.get());
        char* name = x11().XGetAtomName(display_.get(), atom);
        if (!name) return {};
        std::string out(name);
        x11().XFree(name);
        return out;
    }

    Result<std::optional<ClipboardContents>> owned_contents() {
        // Both checks are needed: owning_ can still be true while the SelectionClear for a lost
        // clipboard waits in the queue.
        if (!owning_ || x11().XGetSelectionOwner(display_.get(), clipboard_) != window_)
            return std::optional<ClipboardContents>();
        ClipboardContents contents;
        for (const auto& item : owned_)
            contents.items.push_back({atom_name(item.target), *item.data, atom_name(item.type), item.format});
        return std::optional<ClipboardContents>(std::move(contents));
    }

    const OwnedItem* find_owned(Atom target) const { return find_in(owned_, target); }
    static const OwnedItem* find_in(const std::vector<OwnedItem>& items, Atom target) {
        for (const auto& item : items)
            if (item.target == target) return &item;
        return nullptr;
    }

    std::string owned_targets_bytes() const { return targets_bytes(owned_); }
    // Builds the TARGETS answer as packed 32 bit atoms. For the five text items it holds 2 + 5
    // atoms, 28 bytes.
    std::string targets_bytes(const std::vector<OwnedItem>& items) const {
        std::vector<Atom> atoms = {targets_, timestamp_};
        for (const auto& item : items) atoms.push_back(item.target);
        std::string raw;
        for (Atom atom : atoms) {
            auto value = static_cast<std::uint32_t>(atom);
            raw.append(reinterpret_cast<const char*>(&value), 4);
        }
        return raw;
    }

    // Answers at once when there is no owner or we are the owner; otherwise sends the conversion
    // request and leaves the promise in fetch_ for the event handlers.
    void begin_fetch(Atom selection, Atom target, std::shared_ptr<std::promise<FetchResult>> done) {
        // Callers are serialized, so this happens when an earlier one stopped waiting while its
        // transfer was still moving. Replacing fetch_ here would mix the two transfers.
        if (fetch_) {
            done->set_value(fail(ErrorKind::internal, "Presse-papier occupé", "fetch in flight"));
            return;
        }
        Display* d = display_.get();
        Window owner = x11().XGetSelectionOwner(d, selection);
        // The primary selection we hold is a paste's text, not something the user selected.
        if (owner == None || (owner == window_ && selection == primary_)) {
            done->set_value(std::optional<Fetched>());
            return;
        }
        if (owner == window_) {
            // Answered from what we hold, without a round trip through the server.
            if (!owning_) {
                done->set_value(std::optional<Fetched>());
            } else if (target == targets_) {
                // Same packed layout that read_property() produces, so callers cannot tell a local
                // answer from a remote one.
                done->set_value(std::optional<Fetched>(Fetched{owned_targets_bytes(), XA_ATOM, 32}));
            } else if (const OwnedItem* item = find_owned(target)) {
                done->set_value(std::optional<Fetched>(Fetched{*item->data, item->type, item->format}));
            } else {
                done->set_value(std::optional<Fetched>());
            }
            return;
        }
        // Removes anything an earlier transfer left in the property, so that it cannot be taken
        // for the new answer.
        x11().XDeleteProperty(d, window_, transfer_property_);
        x11().XConvertSelection(d, selection, target, transfer_property_, window_, CurrentTime);
        fetch_ = Fetch{selection, target, false, {}, Clock::now() + options_.transfer_timeout, std::move(done)};
    }

    // Ends the current read. The result is taken by value because it may have been moved out of
    // fetch_, which is reset here before the caller is released.
    void finish_fetch(FetchResult result) {
        auto done = std::move(fetch_->done);
        fetch_.reset();
        done->set_value(std::move(result));
    }

    // Reads a whole property; nothing when it does not exist.
    std::optional<Fetched> read_property(Window window, Atom property) {
        Display* d = display_.get();
        Fetched out;
        long offset = 0;
        bool any = false;
        for (;;) {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            // Offset and length are in 4-byte units, so one round reads at most 4 MiB. A 5 MiB
            // property takes two: the first leaves `after` at 1 MiB and the next starts at offset
            // 1048576.
            if (x11().XGetWindowProperty(d, window, property, offset, 1L << 20, False, AnyPropertyType, &type, &format,
                                         &count, &after, &data) != Success)
                return std::nullopt;
            if (type == None) {
                if (data) x11().XFree(data);
                // The property does not exist, or vanished between two rounds; in the second case
                // the part already read is returned.
                return any ? std::optional<Fetched>(out) : std::nullopt;
            }
            any = true;
            out.type = type;
            out.format = format;
            std::size_t bytes = 0;
            if (format == 8) {
                out.data.append(reinterpret_cast<const char*>(data), count);
                bytes = count;
            } else if (format == 16) {
                const auto* items = reinterpret_cast<const short*>(data);
                for (unsigned long i = 0; i < count; ++i) {
                    auto v = static_cast<std::uint16_t>(items[i]);
                    out.data.append(reinterpret_cast<const char*>(&v), 2);
                }
                bytes = count * 2;
            } else if (format == 32) {
                // Xlib hands over 32 bit items as an array of long, which is 8 bytes each on
                // 64-bit Linux. Each is narrowed to 4 bytes, so the stored size does not depend on
                // the platform.
                const auto* items = reinterpret_cast<const long*>(data);
                for (unsigned long i = 0; i < count; ++i) {
                    auto v = static_cast<std::uint32_t>(items[i]);
                    out.data.append(reinterpret_cast<const char*>(&v), 4);
                }
                bytes = count * 4;
            }
            if (data) x11().XFree(data);
            // The second test prevents an endless loop when a round yields nothing although the
            // server reports more.
            if (after == 0 || bytes == 0) break;
            offset += static_cast<long>(bytes / 4);
        }
        // Deleted only after the last round. For an incremental transfer this deletion is also the
        // signal on which the owner writes the next piece.
        x11().XDeleteProperty(d, window, property);
        return out;
    }

    void on_selection_notify(const XSelectionEvent& event) {
        // Ignores answers for which no read is waiting, such as one arriving after its timeout,
        // and any answer once the transfer has become incremental.
        if (!fetch_ || event.requestor != window_ || event.selection != fetch_->selection || fetch_->incremental)
            return;
        // The owner cannot convert to this target. That is a normal "nothing", so text_of() can go
        // on to the next one.
        if (event.property == None) {
            finish_fetch(std::optional<Fetched>());
            return;
        }
        auto value = read_property(window_, event.property);
        if (!value) {
            finish_fetch(std::optional<Fetched>());
            return;
        }
        if (value->type == incr_) {
            // The deletion done by read_property tells the owner to send the first piece.
            fetch_->incremental = true;
            // The announcement holds a size, not content, so it is discarded. The type goes back
            // to None, which later shows whether a piece with data has arrived.
            fetch_->value = Fetched{};
            fetch_->deadline = Clock::now() + options_.transfer_timeout;
            return;
        }
        finish_fetch(std::optional<Fetched>(std::move(*value)));
    }

    void on_property_notify(const XPropertyEvent& event) {
        if (event.window == window_) {
            // The write of the announcement itself also raises this event, but before
            // SelectionNotify, while `incremental` is still false, so it is skipped.
            if (fetch_ && fetch_->incremental && event.atom == transfer_property_ && event.state == PropertyNewValue) {
                auto piece = read_property(window_, transfer_property_);
                if (!piece) return;
                fetch_->deadline = Clock::now() + options_.transfer_timeout;
                // A zero-length piece ends the transfer. Pieces of 1000, 1000, 500 and 0 bytes
                // give a value of 2500.
                if (piece->data.empty()) {
                    // No data came before the end, so the value is empty and takes its type from
                    // this last piece.
                    if (fetch_->value.type == None) {
                        fetch_->value.type = piece->type;
                        fetch_->value.format = piece->format ? piece->format : 8;
                    }
                    finish_fetch(std::optional<Fetched>(std::move(fetch_->value)));
                    return;
                }
                fetch_->value.type = piece->type;
                fetch_->value.format = piece->format;
                fetch_->value.data += piece->data;
            }
            return;
        }
        // On a requestor's window only the deletion matters, as it means the last piece was read;
        // our own writes there raise PropertyNewValue.
        if (event.state != PropertyDelete) return;
        for (auto it = sends_.begin(); it != sends_.end(); ++it) {
            if (it->requestor != event.window || it->property != event.atom) continue;
            // With 2500 bytes and a chunk of 1000, successive deletions send 1000, 1000, 500 and
            // then 0 bytes. The final empty write tells the requestor that the data is complete.
            std::size_t left = it->data->size() - it->offset;
            std::size_t n = std::min(left, options_.incr_chunk);
            X11ErrorTrap trap(display_.get());
            change_property(it->requestor, it->property, it->type, it->format, it->data->data() + it->offset, n);
            it->offset += n;
            it->deadline = Clock::now() + options_.transfer_timeout;
            // The zero-length piece ends the transfer; its deletion needs no answer.
            if (trap.failed() || n == 0) {
                Window requestor = it->requestor;
                sends_.erase(it);
                forget_requestor(requestor);
            }
            return;
        }
    }

    // Stops watching a requestor's window, unless another transfer to it is still running and
    // needs its property events.
    void forget_requestor(Window requestor) {
        for (const auto& send : sends_)
            if (send.requestor == requestor) return;
        X11ErrorTrap trap(display_.get());
        x11().XSelectInput(display_.get(), requestor, NoEventMask);
        trap.failed();
    }

    // The reverse of read_property(): expands packed 2 or 4 byte items into the short or long
    // arrays Xlib expects. `size` is in bytes, but XChangeProperty counts items, so 28 bytes of
    // format 32 are sent as 7.
    void change_property(Window window, Atom property, Atom type, int format, const char* bytes, std::size_t size) {
        Display* d = display_.get();
        if (format == 32) {
            std::vector<long> items(size / 4);
            for (std::size_t i = 0; i < items.size(); ++i) {
                std::uint32_t v = 0;
                std::memcpy(&v, bytes + i * 4, 4);
                items[i] = static_cast<long>(v);
            }
            x11().XChangeProperty(d, window, property, type, 32, PropModeReplace,
                                  reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
        } else if (format == 16) {
            std::vector<short> items(size / 2);
            for (std::size_t i = 0; i < items.size(); ++i) {
                std::uint16_t v = 0;
                std::memcpy(&v, bytes + i * 2, 2);
                items[i] = static_cast<short>(v);
            }
            x11().XChangeProperty(d, window, property, type, 16, PropModeReplace,
                                  reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
        } else {
            x11().XChangeProperty(d, window, property, type, 8, PropModeReplace,
                                  reinterpret_cast<const unsigned char*>(bytes), static_cast<int>(size));
        }
    }

    void serve(const XSelectionRequestEvent& request) {
        Display* d = display_.get();
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = d;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        // None means refusal, and it stays that way unless a branch below writes the data.
        reply.property = None;
        // Obsolete requestors name no property: the target is used instead.
        Atom property = request.property != None ? request.property : request.target;

        X11ErrorTrap trap(d);
        // The clipboard, or the primary selection taken for a paste.
        const bool primary = request.selection == primary_;
        const std::vector<OwnedItem>& items = primary ? primary_items_ : owned_;
        const Time since = primary ? primary_since_ : owned_since_;
        // A request dated before we took the selection was meant for the previous owner: with
        // `since` at 5000, time 4000 is refused and 5000 accepted. CurrentTime carries no date and
        // is accepted.
        const bool ours = (primary ? primary_owning_ : owning_ && request.selection == clipboard_) &&
                          (request.time == CurrentTime || request.time >= since);
        if (ours) {
            if (request.target == targets_) {
                std::string raw = targets_bytes(items);
                change_property(request.requestor, property, XA_ATOM, 32, raw.data(), raw.size());
                reply.property = property;
            } else if (request.target == timestamp_) {
                auto value = static_cast<std::uint32_t>(since);
                change_property(request.requestor, property, XA_INTEGER, 32, reinterpret_cast<const char*>(&value), 4);
                reply.property = property;
            } else if (const OwnedItem* item = find_in(items, request.target)) {
                // An item of exactly incr_chunk bytes still goes in one write; one byte more makes
                // it incremental.
                if (item->data->size() > options_.incr_chunk) {
                    // Selected before the announcement is written, so that the requestor's
                    // deletion of it cannot be missed; that deletion triggers the first piece.
                    x11().XSelectInput(d, request.requestor, PropertyChangeMask);
                    // The announced size is a 32 bit hint, so larger items are capped at the
                    // maximum; the empty piece, not this number, marks the end.
                    auto size = static_cast<std::uint32_t>(std::min<std::size_t>(item->data->size(), UINT32_MAX));
                    change_property(request.requestor, property, incr_, 32, reinterpret_cast<const char*>(&size), 4);
                    sends_.push_back({request.requestor, property, item->type, item->format, item->data, 0,
                                      Clock::now() + options_.transfer_timeout});
                } else {
                    change_property(request.requestor, property, item->type, item->format, item->data->data(),
                                    item->data->size());
                }
                reply.property = property;
            }
        }
        // Sent for refusals too, since the requestor is waiting for an answer. It follows the
        // property write, so the data is already there when the event arrives.
        x11().XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        if (trap.failed()) {
            get_logger("clipboard")->debug("clipboard requestor went away");
            // The requestor's window failed, so a transfer just queued for it is dropped now
            // instead of waiting for its deadline.
            auto it = std::find_if(sends_.begin(), sends_.end(), [&](const IncrSend& s) {
                return s.requestor == request.requestor && s.property == property;
            });
            if (it != sends_.end()) sends_.erase(it);
        }
    }

    X11ClipboardOptions options_;
    // Held for a whole public operation, including all the fetches of a snapshot, so another
    // caller's write cannot fall between them.
    std::mutex api_mutex_;  // one caller operation at a time
    X11Display display_;
    Window window_ = None;
    Atom clipboard_ = None, primary_ = None, targets_ = None, timestamp_ = None, multiple_ = None, incr_ = None,
         utf8_string_ = None, text_ = None, text_plain_ = None, text_plain_utf8_ = None, transfer_property_ = None,
         time_property_ = None;
    std::set<Atom> meta_;
    int wake_[2] = {-1, -1};
    std::thread thread_;

    // Guards tasks_ and stopping_, the state shared between callers and the clipboard thread while
    // it runs. It is held only briefly, never while a task runs.
    std::mutex tasks_mutex_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;

    // Clipboard thread only.
    bool owning_ = false;
    // Server time, not local time, since it is compared with the times in requests and returned
    // for TIMESTAMP.
    Time owned_since_ = 0;
    std::vector<OwnedItem> owned_;
    bool primary_owning_ = false;
    Time primary_since_ = 0;
    std::vector<OwnedItem> primary_items_;
    // At most one read at a time, whereas sends_ can hold several transfers to different
    // requestors.
    std::optional<Fetch> fetch_;
    std::vector<IncrSend> sends_;
};

}  // namespace

// Cannot fail for lack of a display, as the connection is opened by the first operation.
std::unique_ptr<Clipboard> make_x11_clipboard(X11ClipboardOptions options) {
    return std::make_unique<X11Clipboard>(std::move(options));
}

std::unique_ptr<Clipboard> make_system_clipboard() { return make_x11_clipboard(); }

}  // namespace orbelo::platform
