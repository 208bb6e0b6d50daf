/*
 * Shows the capsule as a Tcl/Tk window and runs its event loop until that window is gone. A single
 * Tk timer calls tick, which feeds queued messages to the state machine, fires its due timers and
 * has render redraw only what differs from the last drawing, judged by revision counters. Clicks
 * come back from the Tcl script as registered commands, which call the API or the machine. The
 * HTML of an answer is parsed with Gumbo into styled runs and numbered links, which are then
 * inserted into the card's text widget. The interpreter is used on the thread that called
 * run_tk_capsule; only agent runs go to a thread of their own.
 */
#include "ui/capsule_tk.hpp"

#include <gumbo.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "base/threads.hpp"
#include "platform/browser.hpp"
#include "ui/capsule_layout.hpp"

// Last: Tk brings Xlib, whose macros would rename what the headers above declare.
#include <tcl.h>
#include <tk.h>
#undef Status
#undef Bool
#undef None

namespace orbelo {

namespace {

// The preprocessor pastes the script in as string literals, so it is part of the program and no
// script file of ours is read at run time.
const char* const CAPSULE_SCRIPT =
#include "ui/capsule_tk_script.inc"
    ;

bool debug_on() {
    const char* v = std::getenv("CAPSULE_DEBUG");
    // A variable that is set but empty counts as off.
    return v && *v;
}

void debug(const std::string& what) {
    if (debug_on()) std::fprintf(stderr, "[capsule] %s\n", what.c_str());
}

std::string hex(std::uint32_t rgb) {
    // Room for the hash sign, six digits and the terminator; the mask below keeps the number to
    // six digits. 0x1A2B3C gives #1a2b3c.
    char out[8];
    std::snprintf(out, sizeof out, "#%06x", rgb & 0xFFFFFF);
    return out;
}

// These words are handed to the cap:: procedures in place of colours, so the script has to know
// the same ones.
const char* tone_name(Tone t) {
    switch (t) {
        case Tone::fg: return "fg";
        case Tone::fg2: return "fg2";
        case Tone::accent: return "accent";
        case Tone::orange: return "orange";
        case Tone::red: return "red";
        case Tone::green: return "green";
    }
    return "fg";
}

// ---- HTML to styled runs ----

struct Styler {
    StyledText out;
    // Stack of the styles now open; each run of text takes a copy of it.
    std::vector<std::string> styles;
    struct List {
        bool ordered;
        int counter = 0;
    };
    // Stack of the open lists: its depth sets the indent, and each level keeps its own item
    // counter.
    std::vector<List> lists;
    // True inside a pre element, where code gets the block style instead of the inline one.
    bool pre = false;
    // A block has ended and owes a line break. It is written only when more text follows, so the
    // card does not end in a blank line.
    bool pending = false;
    // Nothing has been written yet, so a first block needs no line break before it.
    bool empty = true;

    void write(const std::string& text, std::vector<std::string> with) {
        if (text.empty()) return;
        if (pending) {
            out.runs.push_back({"\n", {}});
            pending = false;
        }
        out.runs.push_back({text, std::move(with)});
        empty = false;
    }
    void text(const std::string& t) { write(t, styles); }
    // Starts a block on a new line and settles an owed break, so the two do not add up. Two
    // paragraphs a and b with nothing between them give a, one line break, b.
    void blank() {
        if (!empty) out.runs.push_back({"\n", {}});
        pending = false;
    }
    // Unlike blank, breaks the line even at the very start, and takes the place of an owed break.
    void line() {
        out.runs.push_back({"\n", {}});
        empty = false;
        pending = false;
    }
    void pop(const std::string& name) {
        // Removes the style only if it is on top, so a mismatch does not drop another element's
        // style.
        if (!styles.empty() && styles.back() == name) styles.pop_back();
    }
    void pop_prefix(const std::string& prefix) {
        // The closing tag does not know the link's number, so the match is on the prefix alone.
        if (!styles.empty() && styles.back().rfind(prefix, 0) == 0) styles.pop_back();
    }

    // Goes through the tree depth first, opening an element before its children and closing it
    // after them. Text is taken as it stands, white space included, and comments are skipped.
    void walk(const GumboNode* node) {
        if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_CDATA || node->type == GUMBO_NODE_WHITESPACE) {
            text(node->v.text.text);
            return;
        }
        if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT) return;
        const GumboVector* children =
            node->type == GUMBO_NODE_DOCUMENT ? &node->v.document.children : &node->v.element.children;
        // The document node has no tag; as an unknown one it opens and closes nothing, and its
        // children are still walked.
        GumboTag tag = node->type == GUMBO_NODE_ELEMENT ? node->v.element.tag : GUMBO_TAG_UNKNOWN;
        open(node, tag);
        for (unsigned i = 0; i < children->length; ++i) walk(static_cast<const GumboNode*>(children->data[i]));
        close(tag);
    }

    void open(const GumboNode* node, GumboTag tag) {
        switch (tag) {
            case GUMBO_TAG_H1:
            case GUMBO_TAG_H2:
            case GUMBO_TAG_H3:
            case GUMBO_TAG_H4:
            case GUMBO_TAG_H5:
            case GUMBO_TAG_H6:
                blank();
                // Relies on the heading tags being consecutive in Gumbo's enum: H3 is two after
                // H1, and '1' + 2 gives h3.
                styles.push_back(std::string("h") + char('1' + (tag - GUMBO_TAG_H1)));
                break;
            case GUMBO_TAG_STRONG:
            case GUMBO_TAG_B: styles.push_back("bold"); break;
            case GUMBO_TAG_EM:
            case GUMBO_TAG_I: styles.push_back("italic"); break;
            case GUMBO_TAG_CODE: styles.push_back(pre ? "code_block" : "code_inline"); break;
            case GUMBO_TAG_PRE:
                blank();
                pre = true;
                break;
            case GUMBO_TAG_BLOCKQUOTE:
                blank();
                styles.push_back("blockquote");
                break;
            case GUMBO_TAG_P: blank(); break;
            // No break here, because each item's marker brings its own.
            case GUMBO_TAG_UL: lists.push_back({false}); break;
            case GUMBO_TAG_OL: lists.push_back({true}); break;
            case GUMBO_TAG_LI:
                if (!lists.empty()) {
                    List& l = lists.back();
                    ++l.counter;
                    // Two spaces for each level above the first: the third item of an ordered list
                    // inside another list starts with a line break, two spaces and "3. ". The
                    // marker carries no style and replaces an owed break, so it does not go
                    // through write.
                    std::string marker = "\n" + std::string(2 * (lists.size() - 1), ' ') +
                                         (l.ordered ? std::to_string(l.counter) + ". " : "• ");
                    out.runs.push_back({marker, {}});
                    empty = false;
                    pending = false;
                }
                break;
            case GUMBO_TAG_A: {
                const GumboAttribute* href = gumbo_get_attribute(&node->v.element.attributes, "href");
                // A link without an address still takes a place, so the number in the style name
                // always matches the index in links.
                out.links.push_back(href ? href->value : "");
                styles.push_back("lnk" + std::to_string(out.links.size() - 1));
                break;
            }
            case GUMBO_TAG_BR: line(); break;
            case GUMBO_TAG_HR: {
                blank();
                std::string rule;
                for (int i = 0; i < 40; ++i) rule += "─";
                write(rule + "\n", {"muted"});
                break;
            }
            default: break;
        }
    }

    void close(GumboTag tag) {
        switch (tag) {
            case GUMBO_TAG_H1:
            case GUMBO_TAG_H2:
            case GUMBO_TAG_H3:
            case GUMBO_TAG_H4:
            case GUMBO_TAG_H5:
            case GUMBO_TAG_H6:
                pop(std::string("h") + char('1' + (tag - GUMBO_TAG_H1)));
                pending = true;
                break;
            case GUMBO_TAG_STRONG:
            case GUMBO_TAG_B: pop("bold"); break;
            case GUMBO_TAG_EM:
            case GUMBO_TAG_I: pop("italic"); break;
            case GUMBO_TAG_CODE: pop(pre ? "code_block" : "code_inline"); break;
            case GUMBO_TAG_PRE:
                pre = false;
                pending = true;
                break;
            case GUMBO_TAG_BLOCKQUOTE:
                pop("blockquote");
                pending = true;
                break;
            case GUMBO_TAG_P: pending = true; break;
            case GUMBO_TAG_UL:
            case GUMBO_TAG_OL:
                // Going back to the outer list resumes its own count.
                if (!lists.empty()) lists.pop_back();
                pending = true;
                break;
            case GUMBO_TAG_A: pop_prefix("lnk"); break;
            default: break;
        }
    }
};

// ---- the window ----

class TkCapsule {
public:
    // The timings come from the member, since the parameter has already been moved from. This
    // needs options_ and clock_ to be declared before machine_.
    TkCapsule(CapsuleMessageQueue& queue, TkCapsuleOptions options)
        : queue_(queue), options_(std::move(options)), machine_(clock_, options_.timings) {
        if (!options_.api) options_.api = std::make_shared<CapsuleApi>();
        saved_ = options_.saved_position ? *options_.saved_position : read_saved_capsule_position();
        // Taken at creation, because getppid gives another id once the parent has exited; cmd_quit
        // compares the two.
        parent_pid_ = options_.parent_pid ? *options_.parent_pid : static_cast<long>(getppid());
    }
    ~TkCapsule() {
        // Runs before the members are destroyed, so the bindings that Tcl points to are still
        // alive. interp_ is null if run was never called.
        if (interp_) Tcl_DeleteInterp(interp_);
    }

    int run() {
        // Tcl wants this call before the first interpreter is made.
        Tcl_FindExecutable(nullptr);
        interp_ = Tcl_CreateInterp();
        // Fails when Tcl's script library cannot be found; Tk_Init below fails, among other cases,
        // without a display. The exceptions leave through run, and the destructor frees the
        // interpreter.
        if (Tcl_Init(interp_) != TCL_OK) throw std::runtime_error(std::string("Tcl: ") + Tcl_GetStringResult(interp_));
        if (Tk_Init(interp_) != TCL_OK) throw std::runtime_error(std::string("Tk: ") + Tcl_GetStringResult(interp_));
        command("orbelo_settings", &TkCapsule::cmd_settings);
        command("orbelo_quit", &TkCapsule::cmd_quit);
        command("orbelo_stop", &TkCapsule::cmd_stop);
        command("orbelo_drop", &TkCapsule::cmd_drop);
        command("orbelo_favorites", &TkCapsule::cmd_favorites);
        command("orbelo_run_agent", &TkCapsule::cmd_run_agent);
        command("orbelo_link", &TkCapsule::cmd_link);
        command("orbelo_close_card", &TkCapsule::cmd_close_card);
        if (Tcl_Eval(interp_, CAPSULE_SCRIPT) != TCL_OK)
            throw std::runtime_error(std::string("capsule script: ") + Tcl_GetStringResult(interp_));
        using namespace capsule;
        // Comes after the script, which defines the cap:: procedures.
        call({"cap::init", hex(BG), hex(BG2), hex(FG), hex(FG2), hex(ACCENT), hex(ORANGE), hex(RED), hex(GREEN)});
        // Drawn before cap::show, so the window appears with its content in place.
        draw_state();
        call({"cap::show"});
        poll_due_ = clock_.now_ms() + options_.first_poll_ms;
        // Sets the first timer; from then on each tick sets the next one.
        schedule();
        while (!done_ && Tk_GetNumMainWindows() > 0) Tcl_DoOneEvent(TCL_ALL_EVENTS);
        return 0;
    }

    // The string is parsed as a script, unlike the words of call, so message text must not be put
    // into it. A failure comes back as text starting with "error: ".
    std::string eval(const std::string& script) {
        if (Tcl_Eval(interp_, script.c_str()) != TCL_OK) return "error: " + std::string(Tcl_GetStringResult(interp_));
        return Tcl_GetStringResult(interp_);
    }

private:
    using Handler = int (TkCapsule::*)(int objc, Tcl_Obj* const objv[]);
    // Tcl hands a command one plain pointer; this carries both the object and the method to call
    // on it.
    struct Binding {
        TkCapsule* self;
        Handler handler;
    };

    void command(const char* name, Handler h) {
        // Tcl keeps the raw address, which stays valid when the vector grows because each binding
        // is allocated on its own.
        bindings_.push_back(std::make_unique<Binding>(Binding{this, h}));
        Tcl_CreateObjCommand(
            interp_, name,
            [](ClientData data, Tcl_Interp*, int objc, Tcl_Obj* const objv[]) -> int {
                auto* b = static_cast<Binding*>(data);
                // A C++ exception must not pass through Tcl's C frames. It is logged, and the
                // script goes on as if the command had succeeded.
                try {
                    return (b->self->*(b->handler))(objc, objv);
                } catch (const std::exception& e) {
                    debug(std::string("command failed: ") + e.what());
                    return TCL_OK;
                }
            },
            bindings_.back().get(), nullptr);
    }

    // Each word is one Tcl word: message text is never parsed as a script.
    std::string call(const std::vector<std::string>& words) {
        std::vector<Tcl_Obj*> objv;
        for (const auto& w : words) {
            Tcl_Obj* o = Tcl_NewStringObj(w.data(), static_cast<int>(w.size()));
            // The words need a reference of their own during the evaluation; dropping it
            // afterwards frees them unless Tcl kept one.
            Tcl_IncrRefCount(o);
            objv.push_back(o);
        }
        int rc = Tcl_EvalObjv(interp_, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL);
        for (auto* o : objv) Tcl_DecrRefCount(o);
        // Copied at once, because the next evaluation overwrites the interpreter's result.
        std::string result = Tcl_GetStringResult(interp_);
        // On failure the caller receives Tcl's error text as the result, and only the debug output
        // tells the difference.
        if (rc != TCL_OK) debug(words.front() + " failed: " + result);
        return result;
    }
    std::string call_list(const std::string& proc, const std::vector<std::string>& items) {
        // The items travel as one list, so the procedure takes a single argument however many
        // there are.
        Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
        for (const auto& i : items)
            Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(i.data(), static_cast<int>(i.size())));
        Tcl_Obj* objv[2] = {Tcl_NewStringObj(proc.c_str(), -1), list};
        for (auto* o : objv) Tcl_IncrRefCount(o);
        int rc = Tcl_EvalObjv(interp_, 2, objv, TCL_EVAL_GLOBAL);
        for (auto* o : objv) Tcl_DecrRefCount(o);
        if (rc != TCL_OK) debug(proc + " failed: " + Tcl_GetStringResult(interp_));
        return Tcl_GetStringResult(interp_);
    }

    static void on_timer(ClientData data) {
        auto* self = static_cast<TkCapsule*>(data);
        // A Tk timer fires once and its token is then dead; without this, schedule would try to
        // delete it.
        self->timer_ = nullptr;
        self->tick();
    }

    void schedule() {
        // Keeps one timer at most, whichever deadline it was set for.
        if (timer_) Tcl_DeleteTimerHandler(timer_);
        std::int64_t due = poll_due_;
        if (auto d = machine_.next_deadline()) due = std::min(due, *d);
        // One timer serves both the polling and the machine: with a poll due at 5100, a deadline
        // at 5040 and the clock at 5000 it waits 40 ms. A deadline already past gives 0, not a
        // negative delay.
        const int delay = static_cast<int>(std::max<std::int64_t>(0, due - clock_.now_ms()));
        timer_ = Tcl_CreateTimerHandler(delay, &TkCapsule::on_timer, this);
    }

    void tick() {
        const std::int64_t now = clock_.now_ms();
        // A tick may come for a machine deadline alone, in which case the queue waits for its own
        // time.
        if (now >= poll_due_) {
            while (auto m = queue_.try_pop()) {
                machine_.apply(*m);
                // Messages queued behind the closing one are not applied.
                if (machine_.closed()) break;
            }
            // Counted from this tick, not from the missed deadline, so a late tick is not followed
            // by a burst of polls.
            poll_due_ = now + options_.poll_ms;
        }
        machine_.run_due_timers();
        if (machine_.closed()) {
            // Returning without schedule ends the ticking, and done_ ends the loop in run.
            done_ = true;
            call({"destroy", "."});
            return;
        }
        render();
        // Asked on each tick until the window is on screen, so the callback runs once.
        if (!painted_ && call({"winfo", "ismapped", "."}) == "1") {
            painted_ = true;
            if (options_.on_first_paint) options_.on_first_paint();
        }
        if (options_.observer) options_.observer(machine_, [this](const std::string& script) { return eval(script); });
        // Checked again, because the observer receives the machine and a means to run scripts.
        if (machine_.closed()) {
            done_ = true;
            call({"destroy", "."});
            return;
        }
        schedule();
    }

    // The position rule: the saved corner while the window fits the screen, else the
    // bottom right.
    void place(int w, int h) {
        int sw = std::atoi(call({"winfo", "screenwidth", "."}).c_str());
        int sh = std::atoi(call({"winfo", "screenheight", "."}).c_str());
        int x = sw - w - fallback::MARGIN, y = sh - h - fallback::MARGIN_BOTTOM;
        // The corner is given up as a whole if either axis does not fit: on a screen 1920 wide a
        // window of 200 may start at 1720 but not at 1721.
        if (saved_ && saved_->x >= 0 && saved_->y >= 0 && saved_->x + w <= sw && saved_->y + h <= sh) {
            x = saved_->x;
            y = saved_->y;
        }
        call({"cap::place", std::to_string(x), std::to_string(y), std::to_string(w), std::to_string(h)});
    }

    // A state's label as drawn: cut into lines that end short of "?" (the label exactly as
    // received when it fits on one), and the pill's height for them.
    struct FittedLabel {
        std::string text;
        int pill_h = fallback::H_PILL;
    };
    FittedLabel fit_label(const std::string& label, int x, bool bold) {
        const std::string b = bold ? "1" : "0";
        // Widths come from Tk, measured in the weight the label is drawn in, so the lines break
        // where the real font needs it.
        auto measure = [&](std::string_view t) { return std::atof(call({"cap::measure", b, std::string(t)}).c_str()); };
        // The text must end LABEL_GAP before the "?", whose own bold width is subtracted from its
        // right edge.
        const int right = fallback::FAV_RIGHT - static_cast<int>(std::atof(call({"cap::measure", "1", "?"}).c_str())) -
                          fallback::LABEL_GAP;
        // At least one pixel, in case the room left comes out as zero or less.
        const auto lines = capsule::wrap_lines(label, std::max(1, right - x), measure);
        if (lines.size() <= 1) return {label, fallback::H_PILL};
        FittedLabel fitted;
        for (std::size_t i = 0; i < lines.size(); ++i)
            fitted.text += (i ? "\n" : "") + std::string(capsule::drawn_line(lines[i]));
        fitted.pill_h =
            fallback::pill_height(static_cast<int>(lines.size()), std::atoi(call({"cap::linespace", b}).c_str()));
        return fitted;
    }

    // The label of the current state, its left edge and boldness; nothing for the passive
    // pill's centred name and the card.
    std::optional<FittedLabel> state_label(int& x, bool& bold) {
        // x and bold are written only for the states that have such a label; with nothing returned
        // they keep the caller's values.
        const fallback::Scene& s = machine_.scene();
        switch (s.state) {
            case CapsuleState::recording:
            case CapsuleState::processing:
            case CapsuleState::tool:
                x = fallback::TEXT_X;
                bold = false;
                break;
            case CapsuleState::tool_done:
            case CapsuleState::done:
            case CapsuleState::error:
            case CapsuleState::stopped:
                x = fallback::RESULT_TEXT_X;
                bold = s.label_bold;
                break;
            default: return std::nullopt;
        }
        return fit_label(s.label, x, bold);
    }

    void draw_state() {
        const fallback::Scene& s = machine_.scene();
        // Notes what is about to be drawn, so that render finds no difference on the next tick.
        drawn_revision_ = machine_.revision();
        drawn_label_revision_ = machine_.label_revision();
        drawn_grow_ = s.grow_step;
        drawn_stop_ = s.stop_visible;
        int x = 0;
        bool bold = false;
        const auto label = state_label(x, bold);
        // A wrapped label sets its own height, which takes precedence over the scene's.
        drawn_h_ = label ? label->pill_h : s.h;
        place(s.w, drawn_h_);
        call({"cap::redraw", std::to_string(s.w), std::to_string(drawn_h_), std::to_string(s.radius),
              s.error_outline ? "1" : "0", s.stop_visible ? "1" : "0"});
        // The cases that read label are the ones state_label fills in. A new state that draws a
        // label has to be added in both places, or label is empty here.
        switch (s.state) {
            case CapsuleState::passive: call({"cap::caption", "0", s.label, tone_name(s.label_tone), "0", "1"}); break;
            case CapsuleState::recording: call({"cap::caption", std::to_string(x), label->text, "fg", "0", "0"}); break;
            case CapsuleState::processing:
            case CapsuleState::tool:
                call({"cap::caption", std::to_string(x), label->text, tone_name(s.label_tone), "0", "0"});
                break;
            case CapsuleState::tool_done:
            case CapsuleState::done:
            case CapsuleState::error:
            case CapsuleState::stopped: {
                const int size = s.state == CapsuleState::done ? 15 : s.state == CapsuleState::error ? 16 : 13;
                call({"cap::glyph", s.glyph, tone_name(s.glyph_tone), std::to_string(size)});
                call({"cap::caption", std::to_string(x), label->text, "fg", bold ? "1" : "0", "0"});
                break;
            }
            default: break;
        }
        if (s.forward) call({"cap::forward"});
        // While the card is still growing only its frame is drawn; the text comes with the last
        // step.
        if (s.state == CapsuleState::expanded && s.grow_step >= fallback::GROW_STEPS) draw_card();
        // Without this the bars or dots would be missing until the next tick, as render returns
        // right after draw_state.
        animate();
    }

    void draw_card() {
        const fallback::Scene& s = machine_.scene();
        // Set as a value and not through a script, so the answer's quotes and brackets mean
        // nothing to Tcl.
        Tcl_SetVar2Ex(interp_, "::cap::raw", nullptr,
                      Tcl_NewStringObj(s.card_raw.data(), static_cast<int>(s.card_raw.size())), TCL_GLOBAL_ONLY);
        call({"cap::card", s.card_title});
        const std::string html = options_.render_markdown ? options_.render_markdown(s.card_raw) : s.card_raw;
        // Without a renderer the raw answer becomes one unstyled run with no links.
        card_ = options_.render_markdown ? html_to_styled_text(html) : StyledText{{{s.card_raw, {}}}, {}};
        // The numbers are the indexes into card_.links, which cmd_link gets back on a click.
        for (std::size_t i = 0; i < card_.links.size(); ++i) call({"cap::card_link", std::to_string(i)});
        for (const auto& run : card_.runs) {
            Tcl_Obj* tags = Tcl_NewListObj(0, nullptr);
            for (const auto& t : run.styles) Tcl_ListObjAppendElement(nullptr, tags, Tcl_NewStringObj(t.c_str(), -1));
            // Built by hand instead of through call, because the tags have to arrive as one list,
            // even when it is empty or holds several.
            Tcl_Obj* objv[5] = {Tcl_NewStringObj(".card.t", -1), Tcl_NewStringObj("insert", -1),
                                Tcl_NewStringObj("end", -1),
                                Tcl_NewStringObj(run.text.data(), static_cast<int>(run.text.size())), tags};
            for (auto* o : objv) Tcl_IncrRefCount(o);
            if (Tcl_EvalObjv(interp_, 5, objv, TCL_EVAL_GLOBAL) != TCL_OK) debug("card text failed");
            for (auto* o : objv) Tcl_DecrRefCount(o);
        }
    }

    void animate() {
        const fallback::Scene& s = machine_.scene();
        if (s.bars) {
            std::vector<std::string> h;
            for (int i = 0; i < fallback::N_BARS; ++i)
                h.push_back(std::to_string(fallback::bar_height(i, machine_.level(), machine_.bar_phase())));
            call_list("cap::bars", h);
        }
        if (s.dots) {
            // A flat list with two values per dot, grey and then radius.
            std::vector<std::string> looks;
            for (int i = 0; i < fallback::N_DOTS; ++i) {
                auto d = fallback::dot_look(i, machine_.dot_frame());
                looks.push_back(std::to_string(d.grey));
                looks.push_back(std::to_string(d.radius));
            }
            call_list("cap::dots", looks);
        }
    }

    void render() {
        const fallback::Scene& s = machine_.scene();
        // Goes from the widest change to the narrowest: a new revision redraws everything, after
        // which the label, the stop sign and the card's growth are each compared with what was
        // last drawn.
        if (machine_.revision() != drawn_revision_) {
            draw_state();
            return;
        }
        if (machine_.label_revision() != drawn_label_revision_) {
            drawn_label_revision_ = machine_.label_revision();
            int x = 0;
            bool bold = false;
            const auto label = state_label(x, bold);
            // A label that needs another height redraws the pill; the dots go on all the same.
            if (label && label->pill_h != drawn_h_) {
                draw_state();
                return;
            }
            // States without a fitted label show the scene's text as it is.
            call({"cap::relabel", label ? label->text : s.label, tone_name(s.label_tone)});
        }
        if (s.stop_visible != drawn_stop_) {
            drawn_stop_ = s.stop_visible;
            call({"cap::stop", s.stop_visible ? "1" : "0"});
        }
        if (s.state == CapsuleState::expanded && s.grow_step != drawn_grow_) {
            drawn_grow_ = s.grow_step;
            place(s.w, s.h);
            call({"cap::redraw", std::to_string(s.w), std::to_string(s.h), std::to_string(s.radius), "0", "0"});
            if (s.grow_step >= fallback::GROW_STEPS) draw_card();
            // A growth step has redrawn the frame, so there is nothing left to animate in this
            // pass.
            return;
        }
        animate();
    }

    // ---- commands ----

    int cmd_settings(int, Tcl_Obj* const[]) {
        // The browser is used only when raise reports failure.
        if (options_.api->raise()) return TCL_OK;
        const std::string url = options_.api->browser_fallback_url();
        if (options_.open_url)
            options_.open_url(url);
        else if (!open_in_system_browser(url))
            debug("browser fallback failed");
        return TCL_OK;
    }

    int cmd_stop(int, Tcl_Obj* const[]) {
        if (!options_.api->stop()) debug("stop failed");
        return TCL_OK;
    }

    int cmd_quit(int, Tcl_Obj* const[]) {
        call({"cap::forward"});
        bool yes = false;
        if (options_.confirm)
            yes = options_.confirm("Quitter Orbelo ?", "Quitter Orbelo maintenant ?",
                                   "Les actions en cours seront annulées.");
        else
            yes = call({"cap::ask_quit"}) == "1";
        if (!yes) {
            // Refusing brings back the passive pill, and render shows it without waiting for the
            // next tick.
            machine_.apply(Json{{"type", "passive"}});
            render();
            return TCL_OK;
        }
        // When the API accepts, the window is not destroyed here and the loop goes on.
        if (options_.api->quit()) return TCL_OK;
        // The parent may be gone and its id taken by another process: signal it only while it
        // is still the process that started the capsule.
        if (should_signal_parent(parent_pid_, static_cast<long>(getppid()))) {
            if (options_.signal_parent)
                options_.signal_parent(parent_pid_);
            else if (::kill(static_cast<pid_t>(parent_pid_), SIGTERM) != 0)
                done_ = true;
        } else {
            debug("quit failed; the parent is no longer the process that started the capsule");
            done_ = true;
        }
        // Reached with done_ set when the signal could not be sent or the parent has changed;
        // otherwise the window stays open.
        if (done_) call({"destroy", "."});
        return TCL_OK;
    }

    int cmd_drop(int objc, Tcl_Obj* const objv[]) {
        // The count includes the command's own name, so two coordinates make three.
        if (objc < 3) return TCL_OK;
        int x = 0, y = 0;
        if (Tcl_GetIntFromObj(nullptr, objv[1], &x) != TCL_OK || Tcl_GetIntFromObj(nullptr, objv[2], &y) != TCL_OK)
            return TCL_OK;
        // Takes effect for this run even if saving fails, since place reads saved_ and not the
        // stored position.
        saved_ = CapsulePoint{x, y};
        if (!options_.api->save_position(x, y)) debug("position not saved");
        return TCL_OK;
    }

    int cmd_favorites(int, Tcl_Obj* const[]) {
        Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
        for (const auto& f : options_.api->favorites()) {
            // Each row is id, name and hotkey in that order, which the script relies on.
            Tcl_Obj* row = Tcl_NewListObj(0, nullptr);
            for (const auto* v : {&f.id, &f.name, &f.hotkey})
                Tcl_ListObjAppendElement(nullptr, row, Tcl_NewStringObj(v->data(), static_cast<int>(v->size())));
            Tcl_ListObjAppendElement(nullptr, list, row);
        }
        Tcl_SetObjResult(interp_, list);
        return TCL_OK;
    }

    int cmd_run_agent(int objc, Tcl_Obj* const objv[]) {
        if (objc < 2) return TCL_OK;
        std::string id = Tcl_GetString(objv[1]);
        auto api = options_.api;
        // The thread may outlive the window, so it owns a copy of the id and a share of the API
        // and does not touch this object.
        start_detached("capsule-agent", [api, id] { (void)api->run_agent(id); });
        return TCL_OK;
    }

    int cmd_link(int objc, Tcl_Obj* const objv[]) {
        if (objc < 2) return TCL_OK;
        int index = -1;
        // Rejects a number that no longer belongs to the card now shown.
        if (Tcl_GetIntFromObj(nullptr, objv[1], &index) != TCL_OK || index < 0 ||
            static_cast<std::size_t>(index) >= card_.links.size())
            return TCL_OK;
        const std::string& url = card_.links[static_cast<std::size_t>(index)];
        // The address comes from the answer's text, so it is opened only if is_openable_link
        // accepts it.
        if (!is_openable_link(url)) {
            debug("link refused: " + url);
            return TCL_OK;
        }
        if (options_.open_url)
            options_.open_url(url);
        else
            (void)open_in_system_browser(url);
        return TCL_OK;
    }

    int cmd_close_card(int, Tcl_Obj* const[]) {
        machine_.close_card();
        // Shows the change at once instead of at the next tick.
        render();
        return TCL_OK;
    }

    // A reference: the queue belongs to the caller and must outlive the window.
    CapsuleMessageQueue& queue_;
    TkCapsuleOptions options_;
    SteadyCapsuleClock clock_;
    fallback::Machine machine_;
    Tcl_Interp* interp_ = nullptr;
    Tcl_TimerToken timer_ = nullptr;
    std::vector<std::unique_ptr<Binding>> bindings_;
    std::optional<CapsulePoint> saved_;
    long parent_pid_ = 0;
    std::int64_t poll_due_ = 0;
    // The drawn_ fields hold what is on screen now. They start at -1 so that they match no
    // revision before the first drawing.
    int drawn_revision_ = -1;
    int drawn_grow_ = -1;
    int drawn_label_revision_ = -1;
    int drawn_h_ = fallback::H_PILL;
    bool drawn_stop_ = false;
    bool done_ = false;
    bool painted_ = false;
    // Kept after drawing, because clicks look up their link in it.
    StyledText card_;
};

}  // namespace

StyledText html_to_styled_text(const std::string& html) {
    GumboOutput* doc = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    Styler styler;
    // If the parser returns nothing, the result is an empty text with no links.
    if (doc) {
        styler.walk(doc->root);
        // The runs and links hold copies of the strings, so the tree can go. It has to be freed
        // with the options it was made with.
        gumbo_destroy_output(&kGumboDefaultOptions, doc);
    }
    // A member is not moved by itself on return, so the move is spelled out to avoid a copy.
    return std::move(styler.out);
}

// Blocks until the window is closed. A failure to start Tcl, Tk or the script reaches the caller
// as a runtime_error.
int run_tk_capsule(CapsuleMessageQueue& queue, TkCapsuleOptions options) {
    TkCapsule window(queue, std::move(options));
    return window.run();
}

}  // namespace orbelo
