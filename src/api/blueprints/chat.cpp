/*
 * Serves the chat: conversations as JSON, model turns and script runs as server-sent events, file
 * uploads and dictation. Each route first checks the switch in the settings and answers 404 when
 * the chat is off. JSON bodies pass through parse functions that give a checked record or a
 * refusal before the store or the engine is used. A streamed turn takes a slot of a process-wide
 * cap when its body starts and gives it back once, at its end or when the client is gone. The
 * service factories sit behind a mutex and are copied out where a request needs them.
 */
#include "api/blueprints/chat.hpp"

#include <atomic>
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/blueprints/artifacts.hpp"
#include "api/blueprints/pages.hpp"
#include "api/blueprints/route_helpers.hpp"
#include "api/multipart.hpp"
#include "api/responses.hpp"
#include "api/server.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "core/voice/speech_to_text.hpp"
#include "workspace/documents/stores.hpp"
#include "workspace/projects/project_store.hpp"

namespace orbelo::api {

namespace chat = orbelo::workspace::chat;

namespace {

constexpr std::size_t MAX_IMAGES = 4;
// Counted in base64 characters, not decoded bytes: 5242880 characters hold about 3.75 MiB of
// image.
constexpr std::size_t MAX_IMAGE_CHARS = 5242880;
constexpr std::size_t MAX_TITLE_CHARS = 200;
// For files other than audio and video; read_upload chooses between this limit and the next.
constexpr std::size_t MAX_UPLOAD = 20971520;
constexpr std::size_t MAX_MEDIA_UPLOAD = 104857600;
constexpr std::size_t MAX_DICTATION = 52428800;
// Message bodies carry up to four images of 5 MiB of base64 each.
constexpr std::size_t MAX_MESSAGE_BODY = MAX_IMAGES * MAX_IMAGE_CHARS + 1024 * 1024;
// Sized for the largest kind of file, since the body arrives before its type is known. The lower
// limit for other files is therefore left to read_upload.
constexpr std::size_t MAX_MULTIPART_BODY = MAX_MEDIA_UPLOAD + 64 * 1024;
constexpr std::size_t MAX_DICTATION_BODY = MAX_DICTATION + 64 * 1024;
constexpr std::chrono::seconds FFMPEG_TIMEOUT{300};
// One message's text: the whole conversation is sent again at every later turn.
constexpr std::size_t MAX_MESSAGE_CHARS = 50000;
constexpr std::size_t MAX_LIST_LIMIT = 200;
// Besides being shown, this text is compared by handle_send_message to choose the status 413, so
// the refusal has to be built from this constant. The number in it has to follow
// MAX_MESSAGE_CHARS.
constexpr const char* MESSAGE_TOO_LONG = "Message trop long (max 50000 caracteres)";
constexpr const char* BODY_NOT_UTF8 = "Corps de la requete invalide : texte UTF-8 incorrect";

constexpr const char* NOT_FOUND = "Conversation introuvable";
constexpr const char* TITLE_TOO_LONG = "Titre trop long (max 200 caracteres)";

// Lower case with the dot, the form that lower_extension returns.
const char* const UPLOAD_EXTENSIONS[] = {".csv", ".xlsx", ".txt", ".json", ".pdf", ".mp3",
                                         ".m4a", ".wav",  ".ogg", ".webm", ".mp4", ".mov"};
// Takes the place of the last extension: talk.wav becomes talk.16k.mp3. Its eight bytes are
// reserved beforehand: a .wav name is fitted to MAX_FILE_NAME_BYTES - 8 + 4, so swapping four
// bytes for eight ends at the maximum.
constexpr std::string_view RECOMPRESSED_EXTENSION = ".16k.mp3";
// A subset of the list above. An extension added here alone would still be refused, because the
// upload list is tested first.
const char* const MEDIA_EXTENSIONS[] = {".mp3", ".m4a", ".wav", ".ogg", ".webm", ".mp4", ".mov"};

auto logger() { return get_logger("api.chat"); }

// Local to a function so that it is built at first use, whatever order static objects of other
// units are built in.
std::mutex& services_mutex() {
    static std::mutex m;
    return m;
}
// To be touched only with services_mutex held, as services() and set_chat_route_services do.
ChatRouteServices& services_slot() {
    static ChatRouteServices s;
    return s;
}
// Returns a copy, so the lock is not held while a handler works, and a stream keeps the factories
// it started with even if they are replaced meanwhile.
ChatRouteServices services() {
    std::lock_guard lock(services_mutex());
    return services_slot();
}

std::shared_ptr<chat::ChatStore> make_store(const ChatRouteServices& s) {
    if (s.store) return s.store();
    return std::shared_ptr<chat::ChatStore>(chat::get_chat_store());
}

// Loads the settings at each call instead of keeping the answer. Settings that cannot be read
// leave the chat off.
bool chat_enabled(const fs::path& data_dir) {
    try {
        return chat::is_chat_enabled(load_yaml_with_defaults("settings.yaml", data_dir, defaults_dir()));
    } catch (...) {
        return false;
    }
}

// Throws, so a caller needs no test of its own: nothing after this line runs while the chat is
// off.
void require_enabled(const fs::path& data_dir) {
    if (!chat_enabled(data_dir)) throw HttpError(404, "Route introuvable");
}

// A body read leniently: anything but an object counts as an empty object.
const Json& fields_of(const Json& body) {
    // Static because a reference is returned: a local object would be gone by then. In the other
    // case the result refers to `body` itself and must not outlive it.
    static const Json empty = Json::object();
    return body.is_object() ? body : empty;
}

// "Titre trop long (max 200 caracteres)" or "Titre invalide : caractère de contrôle".
std::optional<std::string> title_fault(const std::string& title) {
    if (utf8_length(title) > MAX_TITLE_CHARS) return std::string(TITLE_TOO_LONG);
    return check_control_characters(title, "Titre");
}

bool listed(const char* const* begin, const char* const* end, const std::string& ext) {
    for (auto it = begin; it != end; ++it)
        if (ext == *it) return true;
    return false;
}

// The last dot counts and is kept: "a.tar.GZ" gives ".gz". A name without a dot, or whose only dot
// comes first as in ".csv", has no extension, and read_upload refuses it.
std::string lower_extension(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    return utf8_lower(name.substr(dot));
}

// The pointer leads into `parts`, so it is good only while that vector lives unchanged. The
// presence of a filename, even an empty one, is what separates a file from a text field.
const FormPart* file_part(const std::vector<FormPart>& parts, const std::string& name) {
    for (const auto& p : parts)
        if (p.name == name && p.filename) return &p;
    return nullptr;
}
const FormPart* text_part(const std::vector<FormPart>& parts, const std::string& name) {
    for (const auto& p : parts)
        if (p.name == name && !p.filename) return &p;
    return nullptr;
}

std::optional<std::vector<FormPart>> form_parts(const Request& req) {
    // A form already parsed on the request is used as it is; the raw body is parsed only when
    // there is none. A missing boundary or a malformed body gives nothing, which the callers
    // answer like a missing file.
    if (req.form) return req.form->parts;
    auto boundary = multipart_boundary(req.header("content-type"));
    if (!boundary) return std::nullopt;
    auto parts = parse_multipart(req.body, *boundary);
    if (!parts) return std::nullopt;
    return std::move(*parts);
}

// Mono 16 kHz MP3 beside the original; the original is kept when ffmpeg is missing or fails.
fs::path recompress(const fs::path& saved) {
    fs::path out = saved;
    out.replace_extension(std::string(RECOMPRESSED_EXTENSION));
    ProcessOptions o;
    // -vn leaves out any video track, and -y overwrites an output of the same name instead of
    // asking, which would wait for an answer that nobody gives.
    o.argv = {"ffmpeg", "-y", "-i", saved.string(), "-vn", "-ac", "1", "-ar", "16000", "-b:a", "48k", out.string()};
    o.stderr_limit = 64 * 1024;
    o.stdout_limit = 64 * 1024;
    o.private_files = true;  // the recompressed upload is the user's alone, as the upload is
    auto r = run_process(std::move(o), {}, std::chrono::duration_cast<std::chrono::milliseconds>(FFMPEG_TIMEOUT));
    // Covers a process that could not be run, one that reported an error and one stopped by the
    // time limit.
    if (!r || r->exit_code != 0 || r->timed_out) {
        // Only the last 300 bytes of stderr are logged, since ffmpeg prints its banner and stream
        // details first and the final error last.
        logger()->warn("chat: recompression impossible de {} ({})", saved.filename().string(),
                       r ? trim(r->stderr_text.substr(r->stderr_text.size() > 300 ? r->stderr_text.size() - 300 : 0))
                         : r.error().detail);
        std::error_code ec;
        // Clears away a partly written output. The error_code form keeps a failed removal from
        // throwing over the fallback.
        fs::remove(out, ec);
        return saved;
    }
    std::error_code ec;
    // The original goes only after ffmpeg has succeeded. If it cannot be removed, both files stay
    // and the copy is still the one returned.
    fs::remove(saved, ec);
    return out;
}

// Wraps `produce` as the body of an event stream. Nothing is produced here: the lambda runs when
// the server writes the body, with the status already set to 200, so any failure from then on, a
// full cap included, has to reach the client as an event.
Response sse_response(std::function<void(const chat::EventSink&, const chat::StopCheck&)> produce) {
    Response resp;
    resp.status = 200;
    resp.set_header("Content-Type", "text/event-stream");
    resp.set_header("Cache-Control", "no-cache");
    // Asks an nginx proxy not to buffer the answer, which would hold the events back from the
    // client.
    resp.set_header("X-Accel-Buffering", "no");
    resp.set_header("Connection", "keep-alive");
    resp.stream = [produce = std::move(produce)](const BodyWriter& write) {
        ChatStreamCap& cap = chat_stream_cap();
        // With no slot free the client gets an error event followed by a done event, so its stream
        // still ends in the usual way, and `produce` is not called.
        if (!cap.acquire()) {
            write(chat::error_event(CHAT_BUSY_MESSAGE).frame());
            write(chat::done_event(std::nullopt).frame());
            return;
        }
        // The slot goes back once: as soon as the client is seen gone, or when the body ends.
        std::atomic<bool> released{false};
        // exchange returns the earlier value, so only the first caller releases, be it the watcher
        // or the end of the body. A second release would free a slot that another stream still
        // holds.
        auto give_back = [&cap, &released] {
            if (!released.exchange(true)) cap.release();
        };
        // Set by the watcher or by a failed write in the sink, and never cleared: from then on the
        // sink refuses events and `stopped` answers true.
        std::atomic<bool> gone{false};
        std::mutex mutex;
        std::condition_variable cv;
        bool ended = false;
        // While the turn waits on the model nothing is written: the client is looked at apart.
        std::thread watcher([&] {
            set_thread_name("chat-watch");
            std::unique_lock lock(mutex);
            // wait_for gives true only once `ended` is set, so the loop body runs each time a
            // period passes without the end. Testing the flag also covers an end signalled before
            // the wait began.
            while (!cv.wait_for(lock, CHAT_CLIENT_CHECK_PERIOD, [&] { return ended; })) {
                // An empty write sends no event and only asks whether the client is still there.
                // It is made on this thread while the sink may be writing on the other, so `write`
                // has to bear calls from both.
                if (!write({})) {
                    gone = true;
                    // Given back at once rather than at the end, as the producer may take a while
                    // to notice that it should stop.
                    give_back();
                    return;
                }
            }
        });
        // Its destructor runs however the lambda is left. It is declared after the watcher and all
        // that the watcher uses, so it is destroyed first: the thread is joined while those
        // objects still exist, and a thread still joinable at its own destruction would end the
        // program.
        struct Finish {
            std::function<void()> run;
            ~Finish() { run(); }
        } finish{[&] {
            {
                // The lock is held for this inner block only. The watcher needs the mutex to wake
                // from its wait, so joining with it held would block both threads for good.
                std::lock_guard lock(mutex);
                ended = true;
            }
            cv.notify_all();
            watcher.join();
            give_back();
        }};
        // False tells the producer that the client is gone. One failed write makes that lasting,
        // so no later event is tried.
        chat::EventSink sink = [&write, &gone](const chat::StreamEvent& e) {
            if (gone) return false;
            if (write(e.frame())) return true;
            gone = true;
            return false;
        };
        // For the stretches in which the producer has nothing to send and would not learn from the
        // sink that it should stop.
        chat::StopCheck stopped = [&gone] { return gone.load(); };
        // An exception has to end here, since the answer has already begun: the log gets the cause
        // and the client a general error event.
        try {
            produce(sink, stopped);
        } catch (const std::exception& e) {
            logger()->error("chat: erreur inattendue du flux ({})", e.what());
            sink(chat::error_event("Erreur interne"));
        } catch (...) {
            logger()->error("chat: erreur inattendue du flux");
            sink(chat::error_event("Erreur interne"));
        }
    };
    return resp;
}

}  // namespace

// Reads chat.max_concurrent and falls back to the default for whatever it cannot use, instead of
// reporting it. 8, 8.9 and " 8 " all give 8; "8.5", true, 0 and -3 give the default.
int chat_stream_cap_from(const Json& settings) {
    try {
        if (!settings.is_object() || !settings.contains("chat") || !settings["chat"].is_object())
            return DEFAULT_CHAT_STREAM_CAP;
        const Json& b = settings["chat"];
        if (!b.contains("max_concurrent")) return DEFAULT_CHAT_STREAM_CAP;
        const Json& v = b["max_concurrent"];
        long long n = 0;
        if (v.is_number_integer()) {
            // An unsigned value above the signed range turns negative here, and the range test at
            // the end then refuses it.
            n = v.get<long long>();
        } else if (v.is_number_float()) {
            double d = v.get<double>();
            // Comes before the cast, which is undefined for NaN, infinity and values too large for
            // the integer.
            if (!std::isfinite(d) || std::fabs(d) > 1e6) return DEFAULT_CHAT_STREAM_CAP;
            n = static_cast<long long>(std::trunc(d));
        } else if (v.is_string()) {
            std::string t = trim(v.get<std::string>());
            std::size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
            // Refuses a text that is empty or a sign alone, and keeps the rest within nine
            // characters, sign included, so that stoll below cannot overflow.
            if (i == t.size() || t.size() > 9) return DEFAULT_CHAT_STREAM_CAP;
            for (std::size_t k = i; k < t.size(); ++k)
                if (t[k] < '0' || t[k] > '9') return DEFAULT_CHAT_STREAM_CAP;
            n = std::stoll(t);
        } else {
            return DEFAULT_CHAT_STREAM_CAP;
        }
        // Common to the three forms a number may come in; it also guarantees that the cast to int
        // loses nothing.
        if (n <= 0 || n > 1000000) return DEFAULT_CHAT_STREAM_CAP;
        return static_cast<int>(n);
    } catch (...) {
        return DEFAULT_CHAT_STREAM_CAP;
    }
}

// Does not wait for a slot: with none free it answers false at once. Each true has to be matched
// by one release().
bool ChatStreamCap::acquire() {
    std::lock_guard lock(mutex_);
    if (free_ <= 0) return false;
    --free_;
    return true;
}

void ChatStreamCap::release() {
    std::lock_guard lock(mutex_);
    // The count never passes the number of slots, so a surplus release cannot widen the cap.
    if (free_ < slots_) ++free_;
}

// The cap is built at the first call and kept until the process ends. A later change of the
// setting therefore counts only after a restart, and the returned reference stays good once the
// lock is released.
ChatStreamCap& chat_stream_cap() {
    static std::mutex mutex;
    static std::unique_ptr<ChatStreamCap> cap;
    std::lock_guard lock(mutex);
    if (!cap) {
        int slots = DEFAULT_CHAT_STREAM_CAP;
        try {
            slots = chat_stream_cap_from(load_yaml_with_defaults("settings.yaml"));
        } catch (...) {
            logger()->warn("settings.yaml illisible, {} flux de chat simultanés au plus: {}", slots,
                           current_exception_text());
        }
        cap = std::make_unique<ChatStreamCap>(slots);
    }
    return *cap;
}

// Replaces the factories together under the lock, so services() cannot copy a half-replaced set.
void set_chat_route_services(ChatRouteServices s) {
    std::lock_guard lock(services_mutex());
    services_slot() = std::move(s);
}

// A title that is missing, not text or blank is no error but becomes the default one; a title that
// is too long or holds a control character is refused.
Result<NewConversation> parse_new_conversation(const Json& body) {
    const Json& b = fields_of(body);
    NewConversation out;
    if (b.contains("title") && b["title"].is_string()) out.title = trim(b["title"].get<std::string>());
    if (out.title.empty()) out.title = chat::DEFAULT_CONVERSATION_TITLE;
    if (auto e = title_fault(out.title)) return refused(*e);
    return out;
}

// Stricter than at creation: a title that is present but blank or not text is refused here, not
// replaced. The lookup of projects is passed in, so the check does not depend on a particular
// store.
Result<ConversationChange> parse_conversation_change(const Json& body,
                                                     const std::function<bool(const std::string&)>& project_exists) {
    const Json& b = fields_of(body);
    ConversationChange out;
    if (b.contains("project_id")) {
        const Json& v = b["project_id"];
        if (!v.is_string() && !v.is_null()) return refused("project_id doit etre une chaine ou null");
        // Stays empty for null, while a text has to name an existing project; an empty text is
        // looked up like any other id.
        std::optional<std::string> project;
        if (v.is_string()) {
            project = v.get<std::string>();
            if (!project_exists(*project)) return refused("Projet introuvable");
        }
        out.project_id = project;
    }
    if (b.contains("title")) {
        std::string title = b["title"].is_string() ? trim(b["title"].get<std::string>()) : "";
        if (title.empty()) return refused("Titre requis");
        if (auto e = title_fault(title)) return refused(*e);
        out.title = title;
    }
    // A body that names neither field is refused, so an accepted record holds at least one change.
    if (!out.project_id && !out.title) return refused("Titre requis");
    return out;
}

// Checks the fields in turn and returns the first fault; fields it does not know are ignored. The
// conversation's id is not set here: the handler takes it from the path.
Result<chat::SendRequest> parse_message(const Json& body) {
    const Json& b = fields_of(body);
    chat::SendRequest out;
    // A null counts as absent. The object is kept whole once its tool name is known to be
    // non-blank and its inputs to be an object.
    if (b.contains("form_response") && !b["form_response"].is_null()) {
        const Json& fr = b["form_response"];
        if (!fr.is_object()) return refused("'form_response' doit etre un objet");
        if (!fr.contains("tool_name") || !fr["tool_name"].is_string() ||
            trim(fr["tool_name"].get<std::string>()).empty())
            return refused("'form_response.tool_name' (chaine) est requis");
        if (!fr.contains("inputs") || !fr["inputs"].is_object())
            return refused("'form_response.inputs' doit etre un objet");
        out.form_response = fr;
    }
    if (b.contains("content") && b["content"].is_string()) out.content = trim(b["content"].get<std::string>());
    // Text may be missing only when a form's answer comes with the message.
    if (out.content.empty() && !out.form_response) return refused("Le champ 'content' est requis");
    if (utf8_length(out.content) > MAX_MESSAGE_CHARS) return refused(MESSAGE_TOO_LONG);
    // A null or an empty list leaves the attachments unset; other values are passed on as
    // received.
    if (b.contains("attachments") && !b["attachments"].is_null() && !b["attachments"].empty())
        out.attachments = b["attachments"];
    if (b.contains("model") && !b["model"].is_null()) {
        const Json& m = b["model"];
        if (!m.is_string() || (m != "small" && m != "medium")) return refused("Modele invalide (small|medium)");
        out.model = m.get<std::string>();
    }
    if (b.contains("images") && !b["images"].is_null()) {
        const Json& imgs = b["images"];
        if (!imgs.is_array()) return refused("'images' doit etre une liste");
        // The count is tested before the loop, so a list that is too long is refused without
        // copying any image.
        if (imgs.size() > MAX_IMAGES) return refused("Trop d'images (max 4)");
        for (const auto& i : imgs) {
            if (!i.is_string()) return refused("Chaque image doit etre une chaine base64");
            // get_ref reads the length in place; the text, which may be 5 MiB long, is copied only
            // after passing.
            if (i.get_ref<const std::string&>().size() > MAX_IMAGE_CHARS)
                return refused("Image trop volumineuse (max 5 Mo)");
            out.images.push_back(i.get<std::string>());
        }
    }
    // Only the JSON value true turns this on; 1 or "true" do not.
    if (b.value("thinking", Json(false)) == Json(true)) out.reasoning_effort = "high";
    const Json ws = b.value("web_search", Json(false));
    // Looser than `thinking`: all but false, null, 0 and the empty text turns the search on, so
    // the text "false" or an empty list does too.
    out.web_search = ws.is_boolean() ? ws.get<bool>() : (!ws.is_null() && ws != Json(0) && ws != Json(""));
    return out;
}

// Refuses nothing: an absent or non-text script_ref keeps the record's default.
Result<ScriptRun> parse_script_run(const Json& body) {
    const Json& b = fields_of(body);
    ScriptRun out;
    if (b.contains("script_ref") && b["script_ref"].is_string()) out.script_ref = b["script_ref"].get<std::string>();
    return out;
}

namespace {

bool project_exists(const std::string& id) { return workspace::get_project_store()->get_project(id).has_value(); }

// Builds a new engine for each streamed request. Without an installed delegator factory, a plain
// AgentDelegator takes that place.
chat::ChatEngine make_engine(const ChatRouteServices& s) {
    return chat::ChatEngine(make_store(s), s.delegator ? s.delegator() : std::make_shared<chat::AgentDelegator>(),
                            s.engine);
}

// A whole number from the query, at most `most`; `fallback` when absent or not digits alone.
std::size_t query_count(const Request& req, const char* name, std::size_t fallback, std::size_t most) {
    auto v = req.query(name);
    // Nine digits at most keep stoul in range, and a sign is no digit, so "-5" gives the fallback.
    // A value that is too large is lowered, not refused: limit=500 lists 200.
    if (!v || v->empty() || v->size() > 9 || v->find_first_not_of("0123456789") != std::string::npos) return fallback;
    return std::min<std::size_t>(std::stoul(*v), most);
}

Response handle_list_projects(Request&) {
    auto store = workspace::get_project_store();
    Json list = Json::array();
    for (const auto& p : store->list_projects()) {
        Json item = {{"id", p.id}, {"name", p.name}};
        // The key is present only when the store finds a script for the project, so clients can
        // test for the key itself.
        if (store->get_script_path(p.id)) item["script_filename"] = p.script_filename;
        list.push_back(item);
    }
    return Response::json({{"projects", list}});
}

// Most recently updated first, 50 at a time by default; `offset` pages further and `q` keeps
// the titles that hold its words (case and accents aside).
Response handle_list_conversations(Request& req) {
    // The floor of 1 is for limit=0, which is digits alone and so does not give the fallback; it
    // would otherwise ask for an empty page.
    const std::size_t limit =
        std::max<std::size_t>(1, query_count(req, "limit", chat::DEFAULT_LIST_LIMIT, MAX_LIST_LIMIT));
    const std::size_t offset = query_count(req, "offset", 0, 1000000000);
    auto store = make_store(services());
    Json list = Json::array();
    for (const auto& c : chat::find_conversations(*store, req.query("q").value_or(""), limit, offset))
        list.push_back(c.to_json());
    return Response::json({{"conversations", list}});
}

Response handle_create_conversation(Request& req) {
    auto wanted = parse_new_conversation(req.json_lenient());
    if (!wanted) return error_reply(wanted.error());
    auto made = make_store(services())->create_conversation(wanted->title);
    if (!made) {
        // Whatever the store's reason, the conversation is not there: the server's failure.
        logger()->error("chat: conversation non creee ({})", made.error().detail);
        return fail_json(made.error().message.empty() ? "Erreur interne" : made.error().message, 500);
    }
    return Response::json({{"conversation", made->to_json()}});
}

Response handle_get_conversation(Request& req) {
    auto store = make_store(services());
    auto c = store->get_conversation(req.param("id"));
    if (!c) return fail_json(NOT_FOUND, 404);
    Json messages = Json::array();
    for (const auto& m : store->get_messages(c->id)) {
        // The mark below is set on this JSON copy, so the stored message is left unchanged.
        Json j = m.to_json();
        // A card whose kept arguments are gone is shown settled, not offered again.
        if (auto f = m.metadata.find("pending_form"); f != m.metadata.end() && f->is_object())
            if (auto r = f->find("resume"); r != f->end() && !chat::resume_still_valid(*r))
                j["metadata"]["pending_expired"] = true;
        messages.push_back(std::move(j));
    }
    return Response::json({{"conversation", c->to_json()}, {"messages", messages}});
}

// A change the store did not make: no such conversation (404), or why the store could not read
// or write it.
Response store_refusal(const Error& e) {
    if (e.kind == ErrorKind::not_found) return fail_json(NOT_FOUND, 404);
    // The detail goes to the log only; the client gets the message.
    logger()->error("chat: {} ({})", e.message, e.detail);
    return fail_json(e.message, 500);
}

// The whole body is checked before anything changes.
Response handle_update_conversation(Request& req) {
    auto change = parse_conversation_change(req.json_lenient(), project_exists);
    if (!change) return error_reply(change.error());
    const std::string id = req.param("id");
    auto store = make_store(services());
    // The project is set before the title, by a separate store call; a refusal here returns before
    // the title is tried.
    if (change->project_id)
        if (auto done = store->set_project(id, *change->project_id); !done) return store_refusal(done.error());
    if (change->title)
        if (auto done = store->rename_conversation(id, *change->title); !done) return store_refusal(done.error());
    return ok_json();
}

Response handle_delete_conversation(Request& req) {
    if (auto done = make_store(services())->delete_conversation(req.param("id")); !done)
        return store_refusal(done.error());
    return ok_json();
}

Response handle_send_message(Request& req) {
    // Tested on the raw bytes, because the lenient read counts a body that does not parse as an
    // empty one: the client would be told that the content is missing instead of what is wrong.
    if (!is_valid_utf8(req.body)) return fail_json(BODY_NOT_UTF8, 400);
    auto send = parse_message(req.json_lenient());
    if (!send) {
        // A message over its bound is a body too large rather than a malformed one.
        const int status = send.error().message == MESSAGE_TOO_LONG ? 413 : 400;
        return error_reply(send.error(), {{ErrorKind::invalid_input, status}});
    }
    send->conversation_id = req.param("id");
    ChatRouteServices s = services();
    // The lambda runs after this handler has returned, so it owns the services and the request it
    // needs and must not refer to `req`.
    return sse_response([s, send = std::move(*send)](const chat::EventSink& sink, const chat::StopCheck& stopped) {
        make_engine(s).send(send, sink, stopped);
    });
}

Response handle_run_script(Request& req) {
    auto run = parse_script_run(req.json_lenient());
    if (!run) return error_reply(run.error());
    const std::string id = req.param("id");
    ChatRouteServices s = services();
    // run_script takes no stop check, so it can learn that the client is gone only from the sink's
    // answer.
    return sse_response([s, id, ref = run->script_ref](const chat::EventSink& sink, const chat::StopCheck&) {
        make_engine(s).run_script(id, ref, sink);
    });
}

// An uploaded file, checked: its part, its safe name and whether it is audio or video.
struct ChatUpload {
    FormPart file;
    // For audio and video, already shortened to leave room for the longer extension of the
    // recompressed copy.
    std::string name;
    bool media = false;
};

// Whether `ext` is in the comma-separated list of extensions a form field accepts.
bool accepted_by(const std::string& list, const std::string& ext) {
    bool ok = false;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        // At the last item `comma` is npos, and the count is then larger than what is left, so
        // substr takes the rest. Items are trimmed and lower-cased but need their dot: " .PDF"
        // matches ".pdf", "pdf" does not.
        std::string item = utf8_lower(trim(list.substr(start, comma - start)));
        if (item == ext) ok = true;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return ok;
}

// Name and type are checked before size, so a file of the wrong type is refused for its type
// however large it is. `file` points into `parts`, while the returned record holds its own copy of
// the part.
Result<ChatUpload> read_upload(const Request& req) {
    auto parts = form_parts(req);
    const FormPart* file = parts ? file_part(*parts, "file") : nullptr;
    if (!file) return refused("Aucun fichier");
    ChatUpload out{*file, secure_filename(*file->filename)};
    if (out.name.empty()) return refused("Nom de fichier invalide");
    const std::string ext = lower_extension(out.name);
    if (!listed(std::begin(UPLOAD_EXTENSIONS), std::end(UPLOAD_EXTENSIONS), ext))
        return refused("Extension non autorisee (" + (ext.empty() ? std::string("aucune") : ext) + ")");
    // The field can only narrow the choice: the extension has already passed the fixed list. A
    // blank field restricts nothing.
    if (const FormPart* accept = text_part(*parts, "accept")) {
        const std::string list = trim(accept->data);
        if (!list.empty() && !accepted_by(list, ext)) return refused("Extension non acceptee ici (" + ext + ")");
    }
    out.media = listed(std::begin(MEDIA_EXTENSIONS), std::end(MEDIA_EXTENSIONS), ext);
    // Room for the name of the recompressed copy, which replaces the extension.
    if (out.media) out.name = fit_file_name(out.name, MAX_FILE_NAME_BYTES - RECOMPRESSED_EXTENSION.size() + ext.size());
    if (file->size() == 0) return refused("Fichier vide");
    if (file->size() > (out.media ? MAX_MEDIA_UPLOAD : MAX_UPLOAD))
        return refused(std::string("Fichier trop volumineux (max ") + (out.media ? "100" : "20") + " Mo)");
    return out;
}

// The file goes to chat-uploads/<conversation>, never through a link; audio and video are
// recompressed for speech-to-text.
Response handle_upload_file(const fs::path& data_dir, Request& req) {
    auto upload = read_upload(req);
    if (!upload) {
        logger()->warn("chat: fichier refusé: {}", upload.error().message);
        return error_reply(upload.error());
    }
    std::string folder = secure_filename(req.param("id"));
    // An empty name or "." would mean the uploads folder itself and ".." its parent, so these go
    // to a folder named "conv".
    if (folder.empty() || folder == "." || folder == "..") folder = "conv";
    const fs::path uploads = data_dir / documents::CHAT_UPLOADS_DIR;
    remove_stale_temp_files_once(uploads, 1);
    auto dir = make_store_folder(uploads, folder);
    if (!dir) {
        logger()->error("chat: fichier {} non enregistre: {}", upload->name, dir.error().message);
        // The folder's name was made safe above: a path refused here is this server's fault.
        return error_reply(dir.error(), {{ErrorKind::invalid_input, 500}});
    }
    fs::path saved = *dir / upload->name;
    if (!save_form_part(upload->file, saved)) {
        logger()->error("chat: fichier {} non enregistre", upload->name);
        return fail_json("Echec de l'enregistrement du fichier", 500);
    }
    // recompress returns the copy, or the original when it failed, so the answer names the file
    // that was kept; its filename may differ from the one uploaded.
    if (upload->media) saved = recompress(saved);
    return Response::json({{"path", saved.string()}, {"filename", saved.filename().string()}});
}

Response handle_transcribe(Request& req) {
    auto parts = form_parts(req);
    const FormPart* audio = parts ? file_part(*parts, "audio") : nullptr;
    if (!audio) return fail_json("Aucun fichier audio", 400);
    if (audio->data.size() > MAX_DICTATION) return fail_json("Fichier trop volumineux (max 50 MB)", 413);
    if (audio->data.empty()) return fail_json("Audio vide", 400);
    std::string file_name = audio->filename && !audio->filename->empty() ? *audio->filename : "audio.webm";
    auto text = transcribe(std::string(audio->data), "voxtral-mini-latest", file_name);
    if (!text) {
        // The cause stays in the log, and the client gets a fixed text.
        logger()->error("chat: transcription en echec ({})", text.error().detail);
        return fail_json("Erreur de transcription", 500);
    }
    return Response::json({{"text", *text}});
}

Response handle_upload(Request&) { return fail_json("Chat non encore implemente", 501); }

// A handler of the group behind the switch.
Handler gated(const fs::path& data_dir, Response (*handler)(Request&)) {
    // The folder is captured by value because the handler outlives this call. The switch is tested
    // at each request, so turning the chat off needs no new registration.
    return [data_dir, handler](Request& req) {
        require_enabled(data_dir);
        return handler(req);
    };
}

}  // namespace

void register_chat_routes(App& app) {
    Router& r = app.router();
    // The page route keeps this pointer, so the App has to live as long as its routes are served.
    App* a = &app;
    const fs::path data_dir = app.config().data_dir;

    r.get("/v3/chat", [a, data_dir](Request&) {
        require_enabled(data_dir);
        return render_page(*a, "chat");
    });
    r.get("/api/chat/projects", gated(data_dir, handle_list_projects));
    r.get("/api/chat/conversations", gated(data_dir, handle_list_conversations));
    r.post("/api/chat/conversations", gated(data_dir, handle_create_conversation));
    r.get("/api/chat/conversations/<id>", gated(data_dir, handle_get_conversation));
    r.patch("/api/chat/conversations/<id>", gated(data_dir, handle_update_conversation));
    r.del("/api/chat/conversations/<id>", gated(data_dir, handle_delete_conversation));

    RouteOptions message_options;
    message_options.max_body = MAX_MESSAGE_BODY;
    r.post("/api/chat/conversations/<id>/messages", gated(data_dir, handle_send_message), message_options);
    r.post("/api/chat/conversations/<id>/run-script", gated(data_dir, handle_run_script));

    RouteOptions upload_options;
    upload_options.max_body = MAX_MULTIPART_BODY;
    // The same wording as read_upload's refusal of an oversized audio or video file.
    upload_options.too_large = [] { return fail_json("Fichier trop volumineux (max 100 Mo)", 400); };
    // The file goes to disk as it arrives, and is moved into the conversation's folder.
    upload_options.stream_uploads_to = [data_dir](const Request&) { return data_dir / documents::CHAT_UPLOADS_DIR; };
    // Wrapped by hand because this handler also needs the data folder, which gated() does not hand
    // on.
    r.post(
        "/api/chat/conversations/<id>/upload-file",
        [data_dir](Request& req) {
            require_enabled(data_dir);
            return handle_upload_file(data_dir, req);
        },
        upload_options);

    RouteOptions dictation_options;
    dictation_options.max_body = MAX_DICTATION_BODY;
    // Repeats the text and status of handle_transcribe's own test, which still applies to a part
    // that fits in the body limit but exceeds 50 MiB.
    dictation_options.too_large = [] { return fail_json("Fichier trop volumineux (max 50 MB)", 413); };
    r.post("/api/chat/transcribe", gated(data_dir, handle_transcribe), dictation_options);
    r.post("/api/chat/upload", gated(data_dir, handle_upload));
}

// Works in an `after` hook, on the response a handler has built. The page is granted the
// microphone, which dictation needs, while camera and geolocation are denied to it.
void adjust_chat_headers(App& app) {
    app.router().after([](const Request& req, Response& resp) {
        // Limited to streamed answers; plain JSON answers under the same path keep the caching
        // header they have.
        if (resp.stream && req.path.rfind("/api/chat/", 0) == 0) resp.set_header("Cache-Control", "no-cache");
        if (req.path == "/v3/chat" && resp.status == 200)
            resp.set_header("Permissions-Policy", "microphone=(self), camera=(), geolocation=()");
    });
}

}  // namespace orbelo::api
