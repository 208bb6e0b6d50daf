/*
 * Keeps a graph of named entities and their relations in memory, backed by a JSON Lines file that
 * other processes may also write. Operations on the graph take the mutex and call refresh_locked,
 * which compares a stat stamp and parses the text again when it may have changed. Changes then
 * edit the vectors and their two indexes and end in save_locked, which rewrites the whole file.
 * The _locked methods rely on the caller holding the mutex. by_name_ holds positions in entities_,
 * so erasing or renaming an entity calls for reindex_locked before the next lookup.
 */
#include "agents/memory/memory_graph.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "base/files.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/singleton.hpp"
#include "base/store_problems.hpp"
#include "base/text.hpp"

namespace orbelo {

// These are suggestions for the interface, sent in this order by entity_types_json. create_entity
// does not check its type against them, so a stored entity may carry any other text.
const std::array<EntityTypeInfo, 6> ENTITY_TYPES = {{
    {"personne", "👤", "#6366f1"},
    {"entreprise", "🏢", "#8b5cf6"},
    {"projet", "📁", "#ec4899"},
    {"lieu", "📍", "#14b8a6"},
    {"concept", "💡", "#f59e0b"},
    {"autre", "📎", "#6b7280"},
}};

const std::array<std::string_view, 8> RELATION_TYPES = {"travaille avec", "travaille chez", "connaît",
                                                        "famille de",     "client de",      "partenaire de",
                                                        "responsable de", "contribue à"};

// The text says the information is "ci-dessous", so it has to be placed ahead of the memory text
// in a prompt.
const char* const MEMORY_SYSTEM_HINT =
    "Tu as accès à une mémoire contenant des informations personnelles de l'utilisateur. Quand il "
    "parle de « mémoire », « souvenirs », « connaissances » ou « memory », il fait référence à ces "
    "informations ci-dessous. Utilise-les pour personnaliser tes réponses.";

Json entity_types_json() {
    Json out = Json::array();
    for (const auto& t : ENTITY_TYPES) out.push_back({{"id", t.id}, {"icon", t.icon}, {"color", t.color}});
    return out;
}

Json relation_types_json() {
    Json out = Json::array();
    for (auto t : RELATION_TYPES) out.push_back(t);
    return out;
}

// The keys here, in append_entity_line and in parse_locked must stay the same: a key renamed in
// one place alone would make get_all, get_all_text and the file disagree.
Json Entity::to_json() const {
    return {{"type", "entity"}, {"name", name}, {"entityType", entity_type}, {"observations", observations}};
}

Json Relation::to_json() const {
    return {{"type", "relation"}, {"from", from_entity}, {"to", to_entity}, {"relationType", relation_type}};
}

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("memory"); }

// A missing key or a value that is not an array gives an empty list, and elements that are not
// strings are skipped, so one odd observation does not cost the whole entity.
std::vector<std::string> string_list(const Json& obj, const char* key) {
    std::vector<std::string> out;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_array()) return out;
    for (const auto& v : *it)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

bool is_ascii(std::string_view s) {
    // The bytes are read as unsigned because plain char may be signed, and then a UTF-8 byte such
    // as 0xC3 would be negative and pass as ASCII.
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Works on A to Z alone and ignores the locale, which is enough for the in-place comparison, where
// the text is already known to be ASCII.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A query folded once, matched against many texts: texts in plain ASCII are compared in place,
// others are folded into one reused buffer.
class FoldedQuery {
public:
    // folded_ is declared before ascii_, so it is initialised first and can be tested here. The
    // test is on the folded form, since that is what gets compared.
    explicit FoldedQuery(const std::string& query) : folded_(casefold(query)), ascii_(is_ascii(folded_)) {}
    bool in(std::string_view text) const {
        // An empty query matches every text, so searching for nothing returns the whole graph.
        if (folded_.empty()) return true;
        if (is_ascii(text)) {
            // Folding ASCII gives ASCII: a query with anything else cannot be in it.
            if (!ascii_ || text.size() < folded_.size()) return false;
            // The size test above keeps this unsigned subtraction from wrapping. For "Paris" and
            // the query "ri", last is 5 - 2 = 3 and the match is found at i = 2.
            const std::size_t last = text.size() - folded_.size();
            for (std::size_t i = 0; i <= last; ++i) {
                std::size_t k = 0;
                while (k < folded_.size() && ascii_lower(text[i + k]) == folded_[k]) ++k;
                if (k == folded_.size()) return true;
            }
            return false;
        }
        // An ASCII query is still tried here, since the text may hold ASCII parts around its
        // accented letters. The buffer is cleared but reused between calls, so one FoldedQuery
        // must not be used by two threads at once.
        scratch_.clear();
        casefold_append(scratch_, text);
        return scratch_.find(folded_) != std::string::npos;
    }

private:
    std::string folded_;
    bool ascii_;
    mutable std::string scratch_;
};

// Writes the object without a line end, because save_locked closes it with a newline while
// get_all_text separates objects with commas.
void append_entity_line(std::string& out, const Entity& e) {
    out += R"({"type":"entity","name":)";
    append_json_string(out, e.name);
    out += R"(,"entityType":)";
    append_json_string(out, e.entity_type);
    out += R"(,"observations":[)";
    for (std::size_t i = 0; i < e.observations.size(); ++i) {
        if (i) out += ',';
        append_json_string(out, e.observations[i]);
    }
    out += "]}";
}

void append_relation_line(std::string& out, const Relation& r) {
    out += R"({"type":"relation","from":)";
    append_json_string(out, r.from_entity);
    out += R"(,"to":)";
    append_json_string(out, r.to_entity);
    out += R"(,"relationType":)";
    append_json_string(out, r.relation_type);
    out += '}';
}

// Nanoseconds count only when the seconds are equal: 5 s 1 ns is later than 4 s 900 ns. Equal
// times are not later than each other, which in_current_tick relies on to treat the tick itself as
// current.
bool later(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The coarse clock returns the time of the last kernel tick rather than a fresh reading, so
// several calls within one tick give the same value.
timespec coarse_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

// True while the modification time is not older than the coarse clock that stamps files: a
// write within the same tick could then leave it as it was.
bool in_current_tick(const timespec& mtime) { return !later(coarse_now(), mtime); }

std::size_t hash_text(std::string_view text) { return std::hash<std::string_view>{}(text); }

}  // namespace

// The inode tells a file replaced by rename from the one it replaced, even with the same size. The
// change time also moves when a writer sets the modification time back by hand.
bool MemoryManager::Stamp::operator==(const Stamp& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

MemoryManager::Stamp MemoryManager::stamp_of(const fs::path& file) {
    Stamp s;
    struct stat st {};
    // stat follows links, so the stamp describes the target. Any failure returns the default
    // stamp, not only a missing file, which is why refresh_locked looks further before it treats
    // the memory as empty. Two such stamps are equal, so a file that stays absent counts as
    // unchanged.
    if (::stat(file.c_str(), &st) != 0) return s;
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    s.ctime = st.st_ctim;
    return s;
}

// Leftover temporary files are removed before the first load. The lock is held because
// refresh_locked expects it, even though nobody else can reach the object yet.
MemoryManager::MemoryManager(fs::path file) : file_(std::move(file)) {
    std::lock_guard lock(mutex_);
    remove_stale_temp_files(file_);
    refresh_locked();
}

// The zero bytes mark where each part ends: without them the ends "ab" and "c" would give the same
// key as "a" and "bc". The 2 in the reserved size stands for these two separators.
std::string MemoryManager::relation_key(const Relation& r) {
    std::string key;
    key.reserve(r.from_entity.size() + r.to_entity.size() + r.relation_type.size() + 2);
    key += r.from_entity;
    key += '\0';
    key += r.to_entity;
    key += '\0';
    key += r.relation_type;
    return key;
}

void MemoryManager::reindex_locked() {
    by_name_.clear();
    by_name_.reserve(entities_.size());
    // emplace leaves an existing key alone, so if an outside writer stored the same name at
    // positions 0 and 2, lookups give 0.
    for (std::size_t i = 0; i < entities_.size(); ++i) by_name_.emplace(entities_[i].name, i);
    relation_keys_.clear();
    relation_keys_.reserve(relations_.size());
    for (const auto& r : relations_) relation_keys_.insert(relation_key(r));
}

std::size_t MemoryManager::find_locked(const std::string& name) const {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? std::string::npos : it->second;
}

// Replaces the whole graph with the content of the text. Entities, relations and kept lines go to
// separate lists, so their interleaving in the file is not remembered and save_locked writes them
// group by group.
void MemoryManager::parse_locked(const std::string& text) {
    entities_.clear();
    relations_.clear();
    kept_lines_.clear();
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a newline ends at the end of the text. For "a\nb" the second line
        // runs from 2 to 3, start becomes 4 and the loop stops.
        if (end == std::string::npos) end = text.size();
        // Trimming also drops the carriage return of files with Windows line ends, and lets lines
        // of blanks be skipped.
        std::string t = trim(std::string_view(text).substr(start, end - start));
        start = end + 1;
        if (t.empty()) continue;
        auto parsed = parse_json(t);
        if (!parsed || !parsed->is_object()) {
            // Kept as it is so that nothing after it is lost and the line itself survives.
            logger()->warn("Erreur chargement memory: {}",
                           parsed ? std::string("not an object") : parsed.error().detail);
            kept_lines_.push_back(std::move(t));
            continue;
        }
        const Json& o = *parsed;
        std::string type = json_string(o, "type");
        if (type == "entity") {
            entities_.push_back({json_string(o, "name"), json_string(o, "entityType"), string_list(o, "observations")});
        } else if (type == "relation") {
            relations_.push_back({json_string(o, "from"), json_string(o, "to"), json_string(o, "relationType")});
        } else {
            // An object of another type is valid data for some other writer, so it is kept without
            // a warning and written back on the next save.
            kept_lines_.push_back(std::move(t));
        }
    }
    reindex_locked();
}

namespace {

// Tells the problem twice, in the log and through report_store_problem, where the text explains to
// the user that nothing is saved until the file can be read again.
void report_unreadable_memory(const fs::path& file, const std::string& why) {
    logger()->error("memory.jsonl illisible ({}) : aucune modification de la mémoire n'est enregistrée", why);
    const std::string name = file.filename().string();
    report_store_problem(
        {name,
         file.string(),
         {},
         "Le fichier " + name + " est illisible (" + why +
             ") : Orbelo n'utilise pas la mémoire qu'il contient et n'y enregistre rien tant qu'il ne peut "
             "pas être lu. Le fichier est gardé tel quel (" +
             file.string() +
             "). Rendez-le lisible (ou remettez une sauvegarde à sa place) : Orbelo le relit de lui-même."});
}

}  // namespace

// Leaves no mark on a manager: the first refresh makes its own check and sets its own state.
void report_unreadable_memory_file(const fs::path& file) {
    if (auto why = unreadable_reason(file)) report_unreadable_memory(file, *why);
}

void MemoryManager::refresh_locked() {
    // The stamp is taken before the read: a change landing in between is seen next time.
    const Stamp now = stamp_of(file_);
    if (loaded_ && now == stamp_ && !racy_) return;
    // A file there in any form that cannot be read (a link that leads nowhere, no right to
    // read it, a folder in its place) is never taken for an empty memory: what is held stays,
    // nothing is saved over it, and the next operation tries again.
    auto unreadable = [&](const std::string& why) {
        // The report goes out only when the reason differs from the last one, so operations
        // repeated on the same broken file do not repeat the message.
        if (unreadable_ != why) report_unreadable_memory(file_, why);
        unreadable_ = why;
        // Clearing loaded_ defeats the stamp shortcut, so the next operation tries to read the
        // file again even if its stamp has not moved.
        loaded_ = false;
    };
    if (!now.exists) {
        if (auto why = unreadable_reason(file_)) return unreadable(*why);
        entities_.clear();
        relations_.clear();
        kept_lines_.clear();
        reindex_locked();
        // A file that is simply absent is a loaded, empty memory. The first change creates it in
        // save_locked.
        loaded_ = true;
        stamp_ = now;
        racy_ = false;
        return;
    }
    const StoreFileRead file = read_store_file(file_);
    if (file.state != StoreFileRead::State::read)
        return unreadable(file.error.empty() ? "lecture impossible" : file.error);
    // A successful read lifts the refusal in save_locked.
    unreadable_.reset();
    const std::optional<std::string> text = file.text;
    const std::size_t hash = hash_text(*text);
    // With loaded_ set and an equal stamp, this point is reached only because racy_ was set, so
    // the hash decides: the same hash keeps the parsed graph, another one parses the text. After
    // reload or a failed read loaded_ is false and the text is parsed whatever its hash.
    if (!(loaded_ && now == stamp_ && hash == content_hash_)) parse_locked(*text);
    loaded_ = true;
    stamp_ = now;
    // A modification time ahead of the clock counts as current too, so such a file is read and
    // hashed at each operation until the clock has passed it.
    racy_ = in_current_tick(now.mtime);
    content_hash_ = hash;
}

// Writes the whole graph, one object per line: entities, then relations, then kept lines. Callers
// have already changed the vectors, and after a failed commit the next refresh replaces those
// changes with what the file holds.
Status MemoryManager::save_locked() {
    // What is held may be older than the unreadable file, or empty, so saving would replace
    // content that was never seen.
    if (unreadable_)
        return fail(ErrorKind::io,
                    "Mémoire non enregistrée : le fichier " + file_.string() + " est illisible (" + *unreadable_ +
                        ") ; il est gardé tel quel",
                    "unreadable memory file");
    if (auto made = create_private_folders(file_.parent_path()); !made) return made;
    AtomicFileWriter writer(file_);
    std::string& out = writer.buffer();
    for (const auto& e : entities_) {
        append_entity_line(out, e);
        out += '\n';
        writer.flush_if_full();
    }
    for (const auto& r : relations_) {
        append_relation_line(out, r);
        out += '\n';
        writer.flush_if_full();
    }
    for (const auto& l : kept_lines_) {
        out += l;
        out += '\n';
        writer.flush_if_full();
    }
    if (auto written = writer.commit(); !written) {
        loaded_ = false;  // what is on disk is read again before the next operation
        return written;
    }
    // Written within the current tick, a later write in that same tick could keep every time
    // of the file as it is: the modification time is set just before the tick, which no later
    // write can give it, so the stamp always tells the next change.
    Stamp stamp = stamp_of(file_);
    // Outside the current tick the stamp can already tell a later write, and the file's times are
    // left alone.
    if (stamp.exists && in_current_tick(stamp.mtime)) {
        timespec before = coarse_now();
        // Steps back one nanosecond, borrowing from the seconds when needed: 1000 s 0 ns becomes
        // 999 s 999999999 ns.
        if (before.tv_nsec > 0) {
            --before.tv_nsec;
        } else {
            --before.tv_sec;
            before.tv_nsec = 999'999'999;
        }
        // The first entry is the access time, left as it is by UTIME_OMIT. The stamp is taken
        // again afterwards because setting the modification time also moves the change time.
        const timespec times[2] = {{0, UTIME_OMIT}, before};
        if (::utimensat(AT_FDCWD, file_.c_str(), times, 0) == 0) stamp = stamp_of(file_);
    }
    // If the file vanished between the commit and the stat, nothing counts as loaded and the next
    // operation looks again.
    loaded_ = stamp.exists;
    stamp_ = stamp;
    racy_ = stamp.exists && in_current_tick(stamp.mtime);
    // The written text is not hashed. This zero is not compared with anything: either the stamp
    // alone decides, or loaded_ is cleared below and the file is parsed again.
    content_hash_ = 0;
    // Still racy (the times could not be set): compared by content next time, against
    // nothing held, so it is read again.
    if (racy_) loaded_ = false;
    return {};
}

// Clearing loaded_ skips both the stamp and the hash comparison, so the text is parsed even if it
// looks unchanged.
void MemoryManager::reload() {
    std::lock_guard lock(mutex_);
    loaded_ = false;
    refresh_locked();
}

// Returns a copy, which the caller can use after the lock is released while other threads change
// the graph.
std::vector<Entity> MemoryManager::get_entities() {
    std::lock_guard lock(mutex_);
    refresh_locked();
    return entities_;
}

std::vector<Relation> MemoryManager::get_relations() {
    std::lock_guard lock(mutex_);
    refresh_locked();
    return relations_;
}

// Kept lines are left out, here and in get_all_text: only entities and relations are shown.
Json MemoryManager::get_all() {
    std::lock_guard lock(mutex_);
    refresh_locked();
    Json e = Json::array(), r = Json::array();
    for (const auto& x : entities_) e.push_back(x.to_json());
    for (const auto& x : relations_) r.push_back(x.to_json());
    return {{"entities", e}, {"relations", r}};
}

// Reuses the file's line writers, with commas between the objects. An empty graph gives
// {"entities":[],"relations":[]}.
std::string MemoryManager::get_all_text() {
    std::lock_guard lock(mutex_);
    refresh_locked();
    std::string out = R"({"entities":[)";
    for (std::size_t i = 0; i < entities_.size(); ++i) {
        if (i) out += ',';
        append_entity_line(out, entities_[i]);
    }
    out += R"(],"relations":[)";
    for (std::size_t i = 0; i < relations_.size(); ++i) {
        if (i) out += ',';
        append_relation_line(out, relations_[i]);
    }
    out += "]}";
    return out;
}

Json MemoryManager::search(const std::string& query) {
    std::lock_guard lock(mutex_);
    refresh_locked();
    const FoldedQuery q(query);
    Json e = Json::array(), r = Json::array();
    for (const auto& x : entities_) {
        bool hit =
            q.in(x.name) || q.in(x.entity_type) ||
            std::any_of(x.observations.begin(), x.observations.end(), [&](const std::string& o) { return q.in(o); });
        if (hit) e.push_back(x.to_json());
    }
    // Relations are tested on their own texts. An entity found through an observation does not
    // bring its relations along unless its name or their type matches as well.
    for (const auto& x : relations_)
        if (q.in(x.from_entity) || q.in(x.to_entity) || q.in(x.relation_type)) r.push_back(x.to_json());
    return {{"entities", e}, {"relations", r}};
}

std::optional<Entity> MemoryManager::get_entity(const std::string& name) {
    std::lock_guard lock(mutex_);
    refresh_locked();
    const std::size_t i = find_locked(name);
    if (i == std::string::npos) return std::nullopt;
    return entities_[i];
}

std::vector<Relation> MemoryManager::get_entity_relations(const std::string& entity_name) {
    std::lock_guard lock(mutex_);
    refresh_locked();
    std::vector<Relation> out;
    for (const auto& r : relations_)
        if (r.from_entity == entity_name || r.to_entity == entity_name) out.push_back(r);
    return out;
}

// Has three outcomes: an error when the change could not be saved, an empty optional when the name
// is taken, and the stored entity otherwise. Names are compared exactly, so "Alice" and "alice"
// are two entities.
Result<std::optional<Entity>> MemoryManager::create_entity(const std::string& name, const std::string& entity_type,
                                                           const std::vector<std::string>& observations) {
    std::lock_guard lock(mutex_);
    refresh_locked();
    if (find_locked(name) != std::string::npos) return std::optional<Entity>();
    Entity e{name, entity_type, {}};
    // Repeated observations are dropped and the first of each keeps its place: a, b, a is stored
    // as a, b.
    for (const auto& o : observations)
        if (std::find(e.observations.begin(), e.observations.end(), o) == e.observations.end())
            e.observations.push_back(o);
    entities_.push_back(e);
    // Appending moves no earlier entity, so adding one key is enough and no full reindex is
    // needed.
    by_name_.emplace(name, entities_.size() - 1);
    if (auto st = save_locked(); !st) return tl::unexpected(st.error());
    return std::optional<Entity>(e);
}

Result<bool> MemoryManager::update_entity(const std::string& name, const std::optional<std::string>& new_name,
                                          const std::optional<std::string>& new_type) {
    std::lock_guard lock(mutex_);
    refresh_locked();
    const std::size_t i = find_locked(name);
    if (i == std::string::npos) return false;
    if (new_name && *new_name != name) {
        // A name already taken refuses the whole update before anything is changed, the new type
        // included.
        if (find_locked(*new_name) != std::string::npos) return false;
        entities_[i].name = *new_name;
        // Relations refer to entities by name, so both ends have to follow the rename or they
        // would point to nothing.
        for (auto& r : relations_) {
            if (r.from_entity == name) r.from_entity = *new_name;
            if (r.to_entity == name) r.to_entity = *new_name;
        }
        // The name is part of the keys in both indexes. Rebuilding them leaves entities_ in place,
        // so i still points to the same entity below.
        reindex_locked();
    }
    if (new_type) entities_[i].entity_type = *new_type;
    if (auto st = save_locked(); !st) return tl::unexpected(st.error());
    return true;
}

Result<bool> MemoryManager::delete_entity(const std::string& name) {
    std::lock_guard lock(mutex_);
    refresh_locked();
    const std::size_t i = find_locked(name);
    if (i == std::string::npos) return false;
    entities_.erase(entities_.begin() + static_cast<std::ptrdiff_t>(i));
    relations_.erase(std::remove_if(relations_.begin(), relations_.end(),
                                    [&](const Relation& r) { return r.from_entity == name || r.to_entity == name; }),
                     relations_.end());
    // Each entity after the erased one has moved down by one, so the stored positions are wrong
    // until they are rebuilt.
    reindex_locked();
    if (auto st = save_locked(); !st) return tl::unexpected(st.error());
    return true;
}

Result<bool> MemoryManager::add_observation(const std::string& entity_name, const std::string& observation) {
    std::lock_guard lock(mutex_);
    refresh_locked();
    const std::size_t i = find_locked(entity_name);
    if (i == std::string::npos) return false;
    auto& observations = entities_[i].observations;
    // An observation already there counts as success and the file is not rewritten.
    // delete_observation, by contrast, returns false when it finds nothing to remove.
    if (std::find(observations.begin(), observations.end(), observation) != observations.end()) return true;
    observations.push_back(observation);
    if (auto st = save_locked(); !st) return tl::unexpected(st.error());
    return true;
}

Result<bool> MemoryManager::delete_observation(const std::string& entity_name, const std::string& observation) {
    std::lock_guard lock(mutex_);
    refresh_locked();
    const std::size_t i = find_locked(entity_name);
    if (i == std::string::npos) return false;
    auto& observations = entities_[i].observations;
    auto it = std::find(observations.begin(), observations.end(), observation);
    if (it == observations.end()) return false;
    observations.erase(it);
    if (auto st = save_locked(); !st) return tl::unexpected(st.error());
    return true;
}

Result<std::optional<Relation>> MemoryManager::create_relation(const std::string& from_entity,
                                                               const std::string& to_entity,
                                                               const std::string& relation_type) {
    std::lock_guard lock(mutex_);
    refresh_locked();
    Relation r{from_entity, to_entity, relation_type};
    // An empty optional means either that an end is unknown or that the same triple exists; the
    // caller cannot tell which. Both ends may be the same entity.
    if (find_locked(from_entity) == std::string::npos || find_locked(to_entity) == std::string::npos ||
        relation_keys_.contains(relation_key(r)))
        return std::optional<Relation>();
    relations_.push_back(r);
    relation_keys_.insert(relation_key(r));
    if (auto st = save_locked(); !st) return tl::unexpected(st.error());
    return std::optional<Relation>(r);
}

Result<bool> MemoryManager::delete_relation(const std::string& from_entity, const std::string& to_entity,
                                            const std::string& relation_type) {
    std::lock_guard lock(mutex_);
    refresh_locked();
    Relation r{from_entity, to_entity, relation_type};
    // Does not ask that the ends exist as entities, so a relation left dangling by an outside
    // writer can be removed too.
    auto it = std::find(relations_.begin(), relations_.end(), r);
    if (it == relations_.end()) return false;
    relations_.erase(it);
    // Another copy of the same triple (from an outside writer) keeps its key.
    if (std::find(relations_.begin(), relations_.end(), r) == relations_.end()) relation_keys_.erase(relation_key(r));
    if (auto st = save_locked(); !st) return tl::unexpected(st.error());
    return true;
}

// Gives blocks such as "Alice (personne):" followed by indented observation lines, then a section
// of relations written as from → type → to. Exceptions become an empty text, so a prompt can still
// be built without the memory.
std::string MemoryManager::format_memory_context() {
    try {
        std::lock_guard lock(mutex_);
        refresh_locked();
        // Without entities the text is empty, even if the file holds relations.
        if (entities_.empty()) return {};
        std::string out;
        for (const auto& e : entities_) {
            out += e.name + " (" + e.entity_type + "):\n";
            for (const auto& o : e.observations) out += "  - " + o + "\n";
        }
        if (!relations_.empty()) {
            out += "\nRelations:\n";
            for (const auto& r : relations_)
                out += "  - " + r.from_entity + " → " + r.relation_type + " → " + r.to_entity + "\n";
        }
        return out;
    } catch (const std::exception& e) {
        logger()->error("Erreur format_memory_context: {}", e.what());
        return {};
    }
}

MemoryManager& get_memory_manager() {
    // The lambda supplies the constructor's argument, the user's path for memory.jsonl.
    return instance_from<MemoryManager>([] { return std::make_tuple(get_user_file_path(MEMORY_FILENAME)); });
}

}  // namespace orbelo
