/*
 * Keeps one embedding vector for each agent, group and project and matches a user's text against
 * them by dot product. Profile fields become a text, and a profile is embedded again by a backfill
 * only when the hash of that text and the model name differs from the stored one. The vectors sit
 * in one map under a mutex, loaded from a JSON file at construction and written back by a detached
 * saver thread. Stored entries are immutable shared objects and embedding calls run outside the
 * mutex, so routing can score one vector while another thread replaces it. Agent changes coming
 * from the store pass through a queue with its own worker, which ends in the same backfill.
 */
#include "agents/routing/routing_embeddings.hpp"

#include "agents/routing/global_router.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include <openssl/evp.h>

#include "agents/store/agent_store_hooks.hpp"
#include "base/files.hpp"
#include "base/json_writer.hpp"
#include "base/threads.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "core/config/api_keys.hpp"
#include "core/llm/mistral_api.hpp"

namespace orbelo {
namespace {

auto logger() { return get_logger("routing"); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// Drops empty parts first so that no separator is doubled: "a", "" and "b" give two parts, not
// three.
std::string join_non_empty(const std::vector<std::string>& parts, std::string_view sep) {
    std::vector<std::string> kept;
    for (const auto& p : parts)
        if (!p.empty()) kept.push_back(p);
    return join(kept, sep);
}

// An em dash in UTF-8 between two spaces. It is part of the hashed text, so changing it makes
// every group and project vector stale.
constexpr std::string_view kEmDashSep = " \xE2\x80\x94 ";

// The stored hash also covers the model, so a vector of another model is never compared.
std::string profile_hash(const std::string& text) {
    return embedding_hash(std::string(ROUTING_EMBED_MODEL) + "\n" + text);
}

// Groups and projects share one map with the agents; the prefix keeps a group from overwriting an
// agent or project that has the same id.
std::string group_key(const std::string& id) { return GROUP_KEY_PREFIX + id; }
std::string project_key(const std::string& id) { return PROJECT_KEY_PREFIX + id; }

// Agents are stored under their bare id, so a key is an agent's when it has neither prefix. An
// agent id must therefore not begin with one of them.
bool is_agent_key(const std::string& key) {
    return !key.starts_with(GROUP_KEY_PREFIX) && !key.starts_with(PROJECT_KEY_PREFIX);
}

std::string lower_ascii(std::string s) {
    // The parameter is unsigned char because tolower is undefined for negative values, which the
    // bytes of accented letters can be as plain char.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// An empty function selects the Mistral call. An empty vector is turned into a failure here, so
// callers need to test only one condition before they store or compare the result.
std::optional<Embedding> embed_with(const EmbedFn& embed, const std::string& text) {
    std::optional<Embedding> v = embed ? embed(text) : call_mistral_embed(text);
    if (v && v->empty()) return std::nullopt;
    return v;
}

// The sort is stable: equal scores keep the order in which the keys were scored, so the same
// stored data gives the same ranking.
void sort_best_first(std::vector<std::pair<std::string, double>>& scored) {
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
}

}  // namespace

// Returns a reference to one process-wide object, so a caller can change the values; each batch
// call copies them at its start and a change takes effect from the next call.
EmbedTimings& embed_timings() {
    static EmbedTimings timings;
    return timings;
}

AgentProfileExtras profile_extras(const Agent& agent) {
    // The values are matched by position, so this order must follow the one AgentProfileExtras
    // expects.
    return {agent.routing_keywords, agent.write_mode, agent.blocked_tools, agent.web_search_enabled,
            agent.memory_enabled};
}

// The result is both what gets embedded and what gets hashed, so any change of wording here makes
// the stored agent vectors stale. Example: name "Bob", keywords "read" and "sort", write mode
// "none" and nothing else set give "Bob - Actions: read, sort - lecture seule".
std::string embedding_text(const std::string& name, const std::string& description, const std::string& system_prompt,
                           const AgentProfileExtras& extras) {
    std::vector<std::string> parts{name};
    // Keywords replace the description, and further down the system prompt too; with keywords set,
    // edits to either of those do not make the vector stale.
    if (!extras.routing_keywords.empty())
        parts.push_back("Actions: " + join(extras.routing_keywords, ", "));
    else if (!description.empty())
        parts.push_back(description);
    // Any other write mode adds nothing to the text.
    if (extras.write_mode == "none")
        parts.emplace_back("lecture seule");
    else if (extras.write_mode == "ask" || extras.write_mode == "auto")
        parts.emplace_back("ecriture autorisee");
    if (extras.web_search_enabled) parts.emplace_back("connecteur: recherche web internet actualites en ligne");
    if (extras.memory_enabled) parts.emplace_back("connecteur: memoire persistante historique souvenirs");
    if (!extras.blocked_tools.empty()) {
        // Only the first five names enter the text, so a change from the sixth on leaves the hash,
        // and the vector, as they are. The min keeps the end iterator inside a shorter list.
        std::vector<std::string> first(
            extras.blocked_tools.begin(),
            extras.blocked_tools.begin() + std::min<std::size_t>(5, extras.blocked_tools.size()));
        parts.push_back("outils bloques: " + join(first, ", "));
    }
    // The prompt stands in only where there are no keywords. An edit beyond the cut at 150 does
    // not change the hash.
    if (extras.routing_keywords.empty() && !system_prompt.empty()) parts.push_back(utf8_truncate(system_prompt, 150));
    return join(parts, " - ");
}

// Joins name, description, then for each id its readable form, description and categories, and
// last some child descriptions. Maps without an entry for an id simply add nothing, and empty
// parts vanish in the final join.
std::string group_embedding_text(const std::string& name, const std::string& description,
                                 const std::vector<std::string>& mcp_ids,
                                 const std::map<std::string, std::string>& mcp_descriptions,
                                 const std::map<std::string, std::vector<std::string>>& mcp_categories,
                                 const std::vector<std::string>& child_descriptions) {
    std::vector<std::string> parts{name, description};
    for (const auto& id : mcp_ids) {
        // Turns an identifier into words: "Web_Search-API" becomes "web search api". The lookups
        // below still use the untouched id, which is the key of both maps.
        std::string readable = lower_ascii(id);
        std::replace(readable.begin(), readable.end(), '-', ' ');
        std::replace(readable.begin(), readable.end(), '_', ' ');
        parts.push_back(readable);
        if (auto d = mcp_descriptions.find(id); d != mcp_descriptions.end()) parts.push_back(d->second);
        if (auto c = mcp_categories.find(id); c != mcp_categories.end())
            parts.insert(parts.end(), c->second.begin(), c->second.end());
    }
    // Counts the descriptions really added, so empty ones do not use up one of the four places.
    std::size_t children = 0;
    for (const auto& d : child_descriptions) {
        if (children == 4) break;
        if (d.empty()) continue;
        parts.push_back(d);
        ++children;
    }
    return join_non_empty(parts, kEmDashSep);
}

std::string project_embedding_text(const std::string& name, const std::string& description, const std::string& prompt,
                                   const std::vector<std::string>& keywords) {
    // The prompt is trimmed before the cut, so leading blanks do not take room from the 400.
    // Keywords follow in the given order, and reordering them changes the hash.
    std::vector<std::string> parts{name, description, utf8_truncate(trim(prompt), 400)};
    parts.insert(parts.end(), keywords.begin(), keywords.end());
    return join_non_empty(parts, kEmDashSep);
}

// Gives the first 8 bytes of the SHA-256 digest as 16 lowercase hex digits. It serves only to tell
// a changed text from an unchanged one; another length or algorithm would make each stored hash
// differ and cause a full re-embedding.
std::string embedding_hash(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Fetched once: EVP_sha256() alone looks the implementation up again on every digest.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_Digest(text.data(), text.size(), digest, &len, sha256 ? sha256 : EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < 8 && i < len; ++i) {
        // High half first, then low half: the byte 0xA3 gives "a" and then "3".
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xF];
    }
    return out;
}

// A plain dot product, equal to the cosine when both vectors have length 1. Nothing here
// normalises them, so an embed function has to return unit vectors for the score thresholds to
// mean the same. Components beyond the shorter vector are ignored. Example: {0.6, 0.8} with {1, 0}
// gives 0.6.
double cosine_similarity(const Embedding& a, const Embedding& b) {
    const std::size_t n = std::min(a.size(), b.size());
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

// All or nothing: either one vector per text, in the order of the texts, or nullopt. An empty list
// succeeds without key or request. The call blocks through its waits, up to two requests and one
// pause, so it must not run under a lock others need.
std::optional<std::vector<Embedding>> call_mistral_embed_batch(const std::vector<std::string>& texts) {
    if (texts.empty()) return std::vector<Embedding>{};
    // Without a key every agent would repeat the same warning: it is said once until a key works.
    static std::atomic<bool> missing_key_said{false};
    auto key = require_api_key("mistral");
    if (!key) {
        // The exchange returns the previous value, so when several threads find the key missing
        // together, just one of them logs it.
        if (!missing_key_said.exchange(true)) logger()->warn("Cannot initialize embed client: {}", key.error().message);
        return std::nullopt;
    }
    missing_key_said = false;
    // A copy, so both attempts use the same values even if the shared timings change meanwhile.
    const EmbedTimings timings = embed_timings();
    const mistral::Client client(mistral::base_url(), *key, mistral::Timeouts{timings.connect, timings.read});
    const Json body{{"model", ROUTING_EMBED_MODEL}, {"input", texts}};
    constexpr int kAttempts = 2;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        auto response = client.post_json(mistral::EMBEDDINGS_PATH, body, timings.read);
        if (!response) {
            const std::string what = response.error().message + " " + response.error().detail;
            const std::string lower = lower_ascii(what);
            // A transport failure is recognised by its kind or, failing that, by words in its
            // lowercased message. Other errors are not retried, as a second try would most likely
            // fail the same way.
            const bool transient =
                lower.find("timeout") != std::string::npos || lower.find("connection") != std::string::npos ||
                response.error().kind == ErrorKind::timeout || response.error().kind == ErrorKind::network;
            if (transient && attempt < kAttempts) {
                logger()->info("Embed API retry {}/{} in {}s: {}", attempt, kAttempts,
                               timings.retry_delay.count() / 1000.0, what);
                std::this_thread::sleep_for(timings.retry_delay);
                continue;
            }
            logger()->warn("Embed API failed: {}", what);
            return std::nullopt;
        }
        // Too many requests gets one retry. A second 429 no longer matches here and falls into the
        // status check below, which logs it and gives up.
        if (response->status == 429 && attempt < kAttempts) {
            logger()->info("Embed API rate limited, retry in {}s", timings.retry_delay.count() / 1000.0);
            std::this_thread::sleep_for(timings.retry_delay);
            continue;
        }
        if (response->status != 200) {
            logger()->warn("Embed API error {}: {}", response->status,
                           utf8_truncate(sanitize_utf8(response->body), 200));
            return std::nullopt;
        }
        auto parsed = parse_json(response->body);
        const Json* data = nullptr;
        if (parsed && parsed->is_object() && parsed->contains("data") && (*parsed)["data"].is_array())
            data = &(*parsed)["data"];
        // The callers pair vectors with texts by position, so a reply with one vector too few or
        // too many is refused whole.
        if (!data || data->size() != texts.size()) {
            logger()->warn("Embed API failed: {}", "réponse sans vecteur");
            return std::nullopt;
        }
        std::vector<Embedding> out(texts.size());
        // Since the counts are equal, refusing a repeated or out-of-range index proves that each
        // slot is filled. For two texts, indexes 1 and 0 put the first item in the second slot,
        // while 0 and 0 are refused.
        std::vector<bool> seen(texts.size(), false);
        for (std::size_t i = 0; i < data->size(); ++i) {
            const Json& item = (*data)[i];
            // Each vector says which input it is for; without that, the order of the list.
            std::size_t at = i;
            if (item.is_object() && item.contains("index") && item["index"].is_number_unsigned())
                at = item["index"].get<std::size_t>();
            if (!item.is_object() || !item.contains("embedding") || !item["embedding"].is_array() ||
                at >= texts.size() || seen[at]) {
                logger()->warn("Embed API failed: {}", "réponse sans vecteur");
                return std::nullopt;
            }
            seen[at] = true;
            Embedding& v = out[at];
            v.reserve(item["embedding"].size());
            for (const Json& x : item["embedding"]) {
                if (!x.is_number()) {
                    logger()->warn("Embed API failed: {}", "valeur non numérique dans le vecteur");
                    return std::nullopt;
                }
                v.push_back(x.get<double>());
            }
        }
        return out;
    }
    return std::nullopt;
}

// A batch of one, so the key warning, the retry and the checks of the reply are the same as for
// many texts.
std::optional<Embedding> call_mistral_embed(const std::string& text) {
    auto vectors = call_mistral_embed_batch({text});
    if (!vectors || vectors->size() != 1) return std::nullopt;
    return std::move(vectors->front());
}

// ---- EmbeddingRouter --------------------------------------------------------------------

namespace {

// The file's structure: {key: {"embedding": [numbers], "hash": text}}. Read without a copy of
// the document: each vector goes straight into its entry. Values of other shapes are passed
// over (an entry without a readable vector keeps an empty one); nesting beyond the structure's
// own is refused as a damaged file.
class EmbeddingsFileReader : public nlohmann::json_sax<Json> {
public:
    struct Read {
        std::string key;
        Embedding embedding;
        std::string hash;
    };
    // In file order. A repeated key adds a second element here; load() lets the later one win.
    std::vector<Read> entries;
    bool not_an_object = false;
    std::string error;

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    // Whole numbers count as vector components too, so a component written as 1 is read like 1.0.
    bool number_integer(number_integer_t v) override { return number(static_cast<double>(v)); }
    bool number_unsigned(number_unsigned_t v) override { return number(static_cast<double>(v)); }
    bool number_float(number_float_t v, const string_t&) override { return number(v); }
    bool string(string_t& v) override {
        // Depth 2 is the inside of an entry object, so a "hash" key nested any deeper is not
        // mistaken for the entry's own.
        if (depth_ == 2 && in_entry_ && field_ == Field::hash) entries.back().hash = v;
        return scalar();
    }
    bool binary(binary_t&) override { return scalar(); }
    bool start_object(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        if (depth_ == 1) {
            // The entry is added before its value is seen; scalar() and open() take it out again
            // when that value is not an object.
            entries.push_back({k, {}, {}});
            in_entry_ = false;
        } else if (depth_ == 2 && in_entry_) {
            field_ = k == "embedding" ? Field::embedding : k == "hash" ? Field::hash : Field::other;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error = e.what();
        return false;
    }

private:
    enum class Field { other, embedding, hash };
    // The expected structure needs only three levels: root, entry, vector. Unknown values inside
    // it may nest up to this bound before the file is refused.
    static constexpr int MAX_DEPTH = 64;

    // Handles every value that is not a container or a vector component, by depth: at 0 the root
    // itself is no object and parsing stops; at 1 the entry just added is removed; at 3 inside a
    // vector the whole vector is spoiled.
    bool scalar() {
        if (depth_ == 0) not_an_object = true;
        if (depth_ == 1) entries.pop_back();  // not an entry object
        if (depth_ == 3 && in_vector_) vector_ok_ = false;
        return !not_an_object;
    }
    // Inside a vector the number is kept unless an earlier element has already spoiled it;
    // elsewhere it is an ordinary scalar to pass over.
    bool number(double v) {
        if (depth_ == 3 && in_vector_) {
            if (vector_ok_) entries.back().embedding.push_back(v);
            return true;
        }
        return scalar();
    }
    // Here depth_ is still the depth around the new container; it goes up at the end. So the test
    // for 2 means a value directly inside an entry, and only an array under "embedding" starts a
    // vector.
    bool open(bool object) {
        if (depth_ == 0 && !object) {
            not_an_object = true;
            return false;
        }
        if (depth_ == 1) {
            if (!object) {
                entries.pop_back();
            } else {
                in_entry_ = true;
                field_ = Field::other;
            }
        } else if (depth_ == 2 && in_entry_ && field_ == Field::embedding && !object) {
            in_vector_ = true;
            vector_ok_ = true;
            entries.back().embedding.clear();  // a repeated key: the last one counts
        } else if (depth_ == 3 && in_vector_) {
            vector_ok_ = false;  // a vector holds numbers only
        }
        if (++depth_ > MAX_DEPTH) {
            error = "imbrication trop profonde";
            return false;
        }
        return true;
    }
    bool close() {
        --depth_;
        // After the decrement, depth 2 can only mean the vector's own closing bracket, as arrays
        // nested in it close at 3 or more.
        if (depth_ == 2 && in_vector_) {
            in_vector_ = false;
            // A spoiled vector is dropped whole, since missing components would shift the others.
            // For [1, null, 2], 1 is kept, null marks it bad, 2 is ignored, and the close leaves
            // it empty; scoring passes over empty vectors.
            if (!vector_ok_) entries.back().embedding.clear();
        }
        if (depth_ == 1) in_entry_ = false;
        return true;
    }

    // Number of open containers: 0 before the root, 1 in the root, 2 in an entry, 3 in its vector.
    int depth_ = 0;
    bool in_entry_ = false;
    bool in_vector_ = false;
    bool vector_ok_ = true;
    Field field_ = Field::other;
};

// The pending (key, text) pairs cut into requests within the batch bounds.
std::vector<std::pair<std::size_t, std::size_t>> batches_of(
    const std::vector<std::pair<std::string, std::string>>& pending) {
    std::vector<std::pair<std::size_t, std::size_t>> out;  // [first, last)
    std::size_t first = 0, chars = 0;
    for (std::size_t i = 0; i < pending.size(); ++i) {
        const std::size_t n = pending[i].second.size();
        // The test i > first lets a text larger than the size limit go out alone instead of
        // producing an empty batch. If the limit were 10, sizes 6, 5 and 12 would give [0,1),
        // [1,2) and [2,3): 6 + 5 is over, then 5 + 12 is over. Sizes are in bytes.
        if (i > first && (i - first >= EMBED_BATCH_MAX_INPUTS || chars + n > EMBED_BATCH_MAX_CHARS)) {
            out.emplace_back(first, i);
            first = i;
            chars = 0;
        }
        chars += n;
    }
    // The loop closes a batch only when the next text does not fit, so the last one is still open
    // here.
    if (first < pending.size()) out.emplace_back(first, pending.size());
    return out;
}

}  // namespace

EmbeddingRouter::EmbeddingRouter(std::filesystem::path path) : path_(std::move(path)) {
    remove_stale_temp_files(path_);
    load();
}

// The saver thread is detached and uses this object, so destruction has to wait until it has
// finished its last round.
EmbeddingRouter::~EmbeddingRouter() {
    std::unique_lock lock(mutex_);
    saved_cv_.wait(lock, [&] { return !saver_running_; });
}

// Each failure leaves the map empty, after which all profiles count as stale and a backfill
// rebuilds them. A missing file is the normal first start and is not logged.
void EmbeddingRouter::load() {
    std::lock_guard lock(mutex_);
    order_.clear();
    entries_.clear();
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec)) return;
    auto text = read_file(path_);
    if (!text) {
        logger()->warn("Cannot load embeddings cache: {}", "lecture impossible");
        return;
    }
    EmbeddingsFileReader reader;
    const bool ok = Json::sax_parse(*text, &reader);
    // Frees the file's text before the entries are built, so both need not be in memory together.
    text.reset();
    // Tested before the parse result: a root that is no object also stops the parse, but leaves
    // the error text empty.
    if (reader.not_an_object) {
        logger()->warn("Embeddings cache is not a dict, resetting");
        return;
    }
    if (!ok) {
        logger()->warn("Cannot load embeddings cache: {}", reader.error);
        return;
    }
    for (auto& e : reader.entries) {
        auto entry = std::make_shared<const Entry>(Entry{std::move(e.embedding), std::move(e.hash)});
        // For a repeated key the last value wins, while its place in order_ stays that of the
        // first, because order_ grows only on insertion.
        auto [it, inserted] = entries_.insert_or_assign(e.key, std::move(entry));
        if (inserted) order_.push_back(it->first);
    }
}

// Works on a snapshot and reads no member but path_, so it runs without the mutex. The single
// saver thread is its only caller, which keeps two writes of the file from overlapping.
void EmbeddingRouter::write_file(const std::vector<std::pair<std::string, EntryPtr>>& entries) const {
    if (path_.has_parent_path()) (void)create_private_folders(path_.parent_path());
    // Compact, non-ASCII escaped in keys; numbers in their shortest exact form, written as
    // they come.
    AtomicFileWriter writer(path_);
    std::string& out = writer.buffer();
    out += '{';
    bool first = true;
    for (const auto& [key, entry] : entries) {
        if (!first) out += ',';
        first = false;
        // The replace handler matters: by default dump() throws on text that is not valid UTF-8.
        out += Json(key).dump(-1, ' ', true, Json::error_handler_t::replace);
        out += R"(:{"embedding":[)";
        for (std::size_t i = 0; i < entry->embedding.size(); ++i) {
            if (i) out += ',';
            append_json_number(out, entry->embedding[i]);
        }
        out += R"(],"hash":)";
        out += Json(entry->hash).dump(-1, ' ', true, Json::error_handler_t::replace);
        out += '}';
        writer.flush_if_full();
    }
    out += '}';
    if (auto written = writer.commit(); !written)
        logger()->warn("Cannot save embeddings cache: {}", written.error().detail);
}

// The caller holds mutex_. Counting changes rather than setting a flag lets flush() wait for a
// particular change, and saver_running_ keeps the savers down to one.
void EmbeddingRouter::request_save_locked() {
    ++changes_;
    if (saver_running_) return;  // the running saver takes this change in its next round
    saver_running_ = true;
    start_detached("embed-save", [this] { run_saver(); });
}

// Writes until no unsaved change is left. If changes_ goes from 3 to 5 during a write, that round
// records 3, and one more round saves the other two together.
void EmbeddingRouter::run_saver() {
    std::unique_lock lock(mutex_);
    while (saved_changes_ < changes_) {
        const std::uint64_t target = changes_;
        std::vector<std::pair<std::string, EntryPtr>> snapshot;
        snapshot.reserve(order_.size());
        // Copies pointers, not vectors, so the lock is held briefly. at() relies on order_ and
        // entries_ holding the same keys, which is why each insertion and removal touches both.
        for (const auto& key : order_) snapshot.emplace_back(key, entries_.at(key));
        lock.unlock();
        write_file(snapshot);
        // Drops the pointers before locking again, so that entries replaced during the write are
        // freed outside the lock.
        snapshot.clear();
        lock.lock();
        // Records the count from before the write, since later changes are not in the snapshot. A
        // write that failed counts as well, so flush() does not hang; the next change writes the
        // complete map again.
        saved_changes_ = target;
        saved_cv_.notify_all();
    }
    saver_running_ = false;
    // Notified with the mutex still held, so the waiting destructor cannot go on and destroy the
    // condition variable during this call.
    saved_cv_.notify_all();
}

// Waits for the changes made before the call; later ones do not make it wait longer. With no saver
// running it returns at once.
void EmbeddingRouter::flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = changes_;
    saved_cv_.wait(lock, [&] { return saved_changes_ >= target || !saver_running_; });
}

bool EmbeddingRouter::has_entry(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return entries_.contains(key);
}

// A key without an entry counts as stale, so new and changed profiles take the same path. The text
// is hashed before locking to keep the locked part short.
bool EmbeddingRouter::stale_key(const std::string& key, const std::string& text) const {
    const std::string hash = profile_hash(text);
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    return it == entries_.end() || it->second->hash != hash;
}

// The caller holds mutex_. A known key keeps its place in order_, so updating a vector changes
// neither the file's order nor the way equal scores are ranked.
void EmbeddingRouter::put_locked(const std::string& key, EntryPtr entry) {
    auto [it, inserted] = entries_.insert_or_assign(key, std::move(entry));
    if (inserted) order_.push_back(key);
}

// On failure the old entry stays in use, with its old hash, so the profile is still reported as
// stale and can be tried again.
bool EmbeddingRouter::store(const std::string& key, const std::string& text, const EmbedFn& embed) {
    auto vector = embed_with(embed, text);  // outside the lock: a network call
    if (!vector) return false;
    // The hash is taken from the very text that was embedded. A new entry replaces the old one
    // instead of altering it, because routing threads may still hold a pointer to the old one.
    auto entry = std::make_shared<const Entry>(Entry{std::move(*vector), profile_hash(text)});
    std::lock_guard lock(mutex_);
    put_locked(key, std::move(entry));
    request_save_locked();
    return true;
}

// Embeds everything first, then stores all results under one lock with one save request. A given
// single function takes precedence over the batch one. Returns how many entries were stored.
int EmbeddingRouter::fill(const Pending& pending, const BatchEmbedFn& batch, const EmbedFn& single) {
    std::vector<std::pair<std::string, EntryPtr>> made;
    if (single) {
        for (const auto& [key, text] : pending) {
            auto v = embed_with(single, text);
            if (!v) {
                logger()->debug("Backfill skipped {} (embed failed)", key);
                continue;
            }
            made.emplace_back(key, std::make_shared<const Entry>(Entry{std::move(*v), profile_hash(text)}));
        }
    } else {
        // An empty batch function selects the Mistral call.
        const BatchEmbedFn& embed = batch ? batch : BatchEmbedFn(call_mistral_embed_batch);
        for (const auto& [first, last] : batches_of(pending)) {
            std::vector<std::string> texts;
            for (std::size_t i = first; i < last; ++i) texts.push_back(pending[i].second);
            auto vectors = embed(texts);
            // Batches already embedded are kept. With 120 texts in batches [0,50), [50,100) and
            // [100,120), a failure of the second stores the first 50 and reports 70 skipped.
            if (!vectors || vectors->size() != texts.size()) {
                // The service is out of reach or refuses: the rest stays stale for the next pass.
                logger()->debug("Backfill skipped {} profile(s) (embed failed)", pending.size() - first);
                break;
            }
            for (std::size_t i = first; i < last; ++i) {
                // The vectors are numbered within the batch: in [50,100), text 52 takes vector 2.
                Embedding& v = (*vectors)[i - first];
                if (v.empty()) continue;
                made.emplace_back(pending[i].first,
                                  std::make_shared<const Entry>(Entry{std::move(v), profile_hash(pending[i].second)}));
            }
        }
    }
    if (made.empty()) return 0;
    std::lock_guard lock(mutex_);
    for (auto& [key, entry] : made) put_locked(key, std::move(entry));
    request_save_locked();
    return static_cast<int>(made.size());
}

void EmbeddingRouter::erase(const std::string& key) {
    std::lock_guard lock(mutex_);
    // An unknown key changes nothing, so no save is requested for it.
    if (!entries_.erase(key)) return;
    order_.erase(std::remove(order_.begin(), order_.end(), key), order_.end());
    request_save_locked();
}

bool EmbeddingRouter::is_stale(const std::string& agent_id, const std::string& name, const std::string& description,
                               const std::string& system_prompt, const AgentProfileExtras& extras) const {
    return stale_key(agent_id, embedding_text(name, description, system_prompt, extras));
}

// Embeds without asking whether the vector is stale; a caller who wants to avoid a needless call
// checks is_stale() first.
bool EmbeddingRouter::update(const std::string& agent_id, const std::string& name, const std::string& description,
                             const std::string& system_prompt, const EmbedFn& embed, const AgentProfileExtras& extras) {
    return store(agent_id, embedding_text(name, description, system_prompt, extras), embed);
}

void EmbeddingRouter::remove(const std::string& agent_id) { erase(agent_id); }

namespace {
// The stale agents of a backfill pass, with their profile texts.
template <class Stale>
std::vector<std::pair<std::string, std::string>> stale_agents(const std::vector<Agent>& agents, Stale&& stale) {
    std::vector<std::pair<std::string, std::string>> pending;
    std::unordered_map<std::string, bool> seen;
    for (const Agent& a : agents) {
        // The id is marked as seen last, so a skipped orchestrator does not claim it. Among agents
        // with the same id, the first one that is not an orchestrator counts.
        if (a.id.empty() || a.is_orchestrator || !seen.emplace(a.id, true).second) continue;
        std::string text = embedding_text(a.name, a.description, a.system_prompt, profile_extras(a));
        if (stale(a.id, text)) pending.emplace_back(a.id, std::move(text));
    }
    return pending;
}
}  // namespace

int EmbeddingRouter::backfill(const std::vector<Agent>& agents, const BatchEmbedFn& embed) {
    return fill(stale_agents(agents, [this](const std::string& k, const std::string& t) { return stale_key(k, t); }),
                embed, {});
}

int EmbeddingRouter::backfill(const std::vector<Agent>& agents, const EmbedFn& embed) {
    // With an empty function both arguments are empty, so fill() uses the batched Mistral call
    // rather than one request per agent.
    return fill(stale_agents(agents, [this](const std::string& k, const std::string& t) { return stale_key(k, t); }),
                {}, embed);
}

namespace {
// The staleness check, the update and the backfill all build the text here. If one of them built
// it differently, a group would look stale again right after its update.
std::string group_text(const GroupProfileFields& g) {
    return group_embedding_text(g.name, g.description, g.mcp_ids, g.mcp_descriptions, g.mcp_categories,
                                g.child_descriptions);
}
std::string project_text(const ProjectProfileFields& p) {
    return project_embedding_text(p.name, p.description, p.prompt, p.keywords);
}
}  // namespace

bool EmbeddingRouter::is_group_stale(const std::string& group_id, const GroupProfileFields& group) const {
    return stale_key(group_key(group_id), group_text(group));
}

bool EmbeddingRouter::update_group(const std::string& group_id, const GroupProfileFields& group, const EmbedFn& embed) {
    return store(group_key(group_id), group_text(group), embed);
}

// Only stale groups reach fill(). With an empty embed function they are sent in batches, otherwise
// one by one.
int EmbeddingRouter::backfill_groups(const std::vector<std::pair<std::string, GroupProfileFields>>& groups,
                                     const EmbedFn& embed) {
    Pending pending;
    for (const auto& [id, fields] : groups) {
        std::string key = group_key(id);
        std::string text = group_text(fields);
        if (stale_key(key, text)) pending.emplace_back(std::move(key), std::move(text));
    }
    if (pending.empty()) return 0;
    return fill(pending, {}, embed);
}

bool EmbeddingRouter::is_project_stale(const ProjectProfileFields& project) const {
    return stale_key(project_key(project.id), project_text(project));
}

bool EmbeddingRouter::update_project(const ProjectProfileFields& project, const EmbedFn& embed) {
    return store(project_key(project.id), project_text(project), embed);
}

void EmbeddingRouter::remove_project(const std::string& project_id) { erase(project_key(project_id)); }

// Projects go one at a time, each stored as soon as it is embedded, so a failure loses only that
// project and the next is still tried.
int EmbeddingRouter::backfill_projects(const std::vector<ProjectProfileFields>& projects, const EmbedFn& embed) {
    int count = 0;
    for (const auto& p : projects)
        if (!p.id.empty() && is_project_stale(p) && update_project(p, embed)) ++count;
    return count;
}

// Returns the keys best first. Keys with no usable vector are left out rather than scored 0. The
// candidates are collected first, so when there are none the user's text is not embedded at all.
std::vector<std::pair<std::string, double>> EmbeddingRouter::score_keys(const std::string& user_input,
                                                                        const std::vector<std::string>& keys,
                                                                        const EmbedFn& embed) const {
    // Points into the caller's keys, which outlive this call; the shared entry pointers stay valid
    // even if an entry is replaced while the query is being embedded.
    std::vector<std::pair<const std::string*, EntryPtr>> candidates;
    {
        std::lock_guard lock(mutex_);
        for (const auto& key : keys) {
            auto it = entries_.find(key);
            if (it != entries_.end() && !it->second->embedding.empty()) candidates.emplace_back(&key, it->second);
        }
    }
    if (candidates.empty()) return {};
    auto query = embed_with(embed, user_input);
    if (!query) return {};
    std::vector<std::pair<std::string, double>> scored;
    scored.reserve(candidates.size());
    for (const auto& [key, entry] : candidates) scored.emplace_back(*key, cosine_similarity(*query, entry->embedding));
    sort_best_first(scored);
    return scored;
}

std::vector<std::pair<std::string, double>> EmbeddingRouter::route_topk(
    const std::string& user_input, const std::optional<std::vector<std::string>>& agent_ids, const EmbedFn& embed,
    double min_score, std::size_t top_k) const {
    std::vector<std::string> keys;
    {
        std::optional<std::unordered_map<std::string_view, bool>> wanted;
        if (agent_ids) {
            wanted.emplace();
            for (const auto& id : *agent_ids) wanted->emplace(id, true);
        }
        std::lock_guard lock(mutex_);
        // Walks the stored order instead of the given ids, so a repeated id is scored once, and on
        // equal scores the agent stored first comes first.
        for (const auto& key : order_) {
            if (!is_agent_key(key)) continue;
            if (wanted && !wanted->contains(key)) continue;
            keys.push_back(key);
        }
    }
    auto scored = score_keys(user_input, keys, embed);
    std::vector<std::pair<std::string, double>> out;
    for (const auto& s : scored) {
        if (out.size() >= top_k) break;
        if (s.second >= min_score) out.push_back(s);
    }
    return out;
}

namespace {
// Picks the first only if it is good enough and clearly ahead. With a minimum of 0.5 and a gap of
// 0.1, scores 0.72 and 0.60 pick the first, while 0.72 and 0.68 pick nothing. A lone candidate
// needs only the minimum. The prefix is cut off to give back the caller's id.
std::optional<std::string> pick_clear_best(const std::vector<std::pair<std::string, double>>& scored,
                                           std::size_t prefix_size, double min_score, double min_gap) {
    if (scored.empty() || scored[0].second < min_score) return std::nullopt;
    if (scored.size() >= 2 && scored[0].second - scored[1].second < min_gap) return std::nullopt;
    return scored[0].first.substr(prefix_size);
}
}  // namespace

// Each id should be given once: a repeated group ties with itself, and with a positive min_gap
// nothing is picked.
std::optional<std::string> EmbeddingRouter::route_group(const std::string& user_input,
                                                        const std::vector<std::string>& group_ids, const EmbedFn& embed,
                                                        double min_score, double min_gap) const {
    std::vector<std::string> keys;
    for (const auto& id : group_ids) keys.push_back(group_key(id));
    return pick_clear_best(score_keys(user_input, keys, embed), std::string_view(GROUP_KEY_PREFIX).size(), min_score,
                           min_gap);
}

// A project without a vector takes no part, so if just one of the given projects has one, the gap
// test does not apply to it.
std::optional<std::string> EmbeddingRouter::route_project(const std::string& user_input,
                                                          const std::vector<std::string>& project_ids,
                                                          const EmbedFn& embed, double min_score,
                                                          double min_gap) const {
    std::vector<std::string> keys;
    for (const auto& id : project_ids) keys.push_back(project_key(id));
    return pick_clear_best(score_keys(user_input, keys, embed), std::string_view(PROJECT_KEY_PREFIX).size(), min_score,
                           min_gap);
}

std::vector<CombinedRoute> EmbeddingRouter::route_combined_ranked(
    const std::string& user_input, const std::vector<std::pair<std::string, std::vector<std::string>>>& group_to_agents,
    const EmbedFn& embed, double min_score, double agent_weight, double group_gap_window, std::size_t top_k_max) const {
    std::vector<std::string> keys;
    for (const auto& [group_id, agents] : group_to_agents) keys.push_back(group_key(group_id));
    std::vector<std::pair<std::string, EntryPtr>> groups;
    {
        std::lock_guard lock(mutex_);
        for (const auto& key : keys) {
            auto it = entries_.find(key);
            if (it != entries_.end() && !it->second->embedding.empty()) groups.emplace_back(key, it->second);
        }
    }
    if (groups.empty()) return {};
    auto query = embed_with(embed, user_input);
    if (!query) return {};
    std::vector<std::pair<std::string, double>> group_scores;
    for (const auto& [key, entry] : groups)
        group_scores.emplace_back(key.substr(std::string_view(GROUP_KEY_PREFIX).size()),
                                  cosine_similarity(*query, entry->embedding));
    sort_best_first(group_scores);
    // Groups too far behind the best are dropped: with the best at 0.7 and a window of 0.1, a
    // group at 0.65 stays and one at 0.55 goes.
    const double floor = group_scores[0].second - group_gap_window;
    // The weights of the combined score add up to 1 + agent_weight, so the minimum is scaled
    // alike: a group and an agent both scoring exactly min_score just reach the threshold.
    const double threshold = min_score * (1.0 + agent_weight);

    std::vector<CombinedRoute> out;
    // Locked again only after the embedding call. Agents are looked up now, so one updated during
    // that call is scored with its new vector.
    std::lock_guard lock(mutex_);
    std::size_t taken = 0;
    for (const auto& [group_id, group_score] : group_scores) {
        // The groups are sorted, so the first one below the floor ends the search. A group counts
        // towards top_k_max even if none of its agents passes.
        if (taken >= top_k_max || group_score < floor) break;
        ++taken;
        for (const auto& [gid, agents] : group_to_agents) {
            if (gid != group_id) continue;
            for (const auto& agent_id : agents) {
                if (!is_agent_key(agent_id)) continue;
                auto it = entries_.find(agent_id);
                if (it == entries_.end() || it->second->embedding.empty()) continue;
                const double score = group_score + agent_weight * cosine_similarity(*query, it->second->embedding);
                // An agent listed in several groups can appear once for each of them, with
                // different scores.
                if (score >= threshold) out.push_back({group_id, agent_id, score});
            }
            break;
        }
    }
    // On equal scores the agent of the better group stays first, as out was filled in group order.
    std::stable_sort(out.begin(), out.end(),
                     [](const CombinedRoute& a, const CombinedRoute& b) { return a.score > b.score; });
    return out;
}

EmbeddingRouter& get_embedding_router() {
    // A function-local static: made once, without the process-wide singleton lock (the agent
    // store asks for it while being built under that lock).
    static EmbeddingRouter router(get_user_file_path(ROUTING_EMBEDDINGS_FILE));
    return router;
}

namespace {

// The agents whose vectors a change of the store asked for, embedded by one worker thread that
// runs while there is work: each round takes every agent waiting (the latest version of each)
// as one backfill pass.
class AgentEmbeddingQueue {
public:
    // Returns without waiting for any embedding. A second push of an agent still waiting replaces
    // the first, so only its latest version is embedded.
    void push(const Agent& agent) {
        std::lock_guard lock(mutex_);
        pending_.insert_or_assign(agent.id, agent);
        ++pushed_;
        if (running_) return;
        // Set under the lock before the worker starts, so a push arriving meanwhile does not start
        // a second one.
        running_ = true;
        start_detached("agent-embed", [this] { run(); });
    }
    // Waits for the pushes made before the call. They count as done once tried, whether or not the
    // embedding succeeded.
    void wait_idle() {
        std::unique_lock lock(mutex_);
        const std::uint64_t target = pushed_;
        idle_.wait(lock, [&] { return done_ >= target; });
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (!pending_.empty()) {
            std::vector<Agent> round;
            round.reserve(pending_.size());
            for (auto& [id, agent] : pending_) round.push_back(std::move(agent));
            pending_.clear();
            // Counts pushes, not agents: three pushes for two agents make a round of two and a
            // count of 3. A push during the backfill is number 4 and waits for the next round.
            const std::uint64_t taken = pushed_;
            lock.unlock();
            // An exception must not skip the lines below, or threads in wait_idle() would stay
            // blocked and running_ would stay true, so that no new worker could start.
            try {
                get_embedding_router().backfill(round);
            } catch (const std::exception& e) {
                logger()->debug("Embeddings de routage non mis à jour: {}", e.what());
            }
            lock.lock();
            done_ = taken;
            idle_.notify_all();
        }
        // Cleared under the same lock as the last look at pending_. A push is therefore either
        // seen by the loop or finds running_ false and starts a new worker.
        running_ = false;
        done_ = pushed_;
        idle_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable idle_;
    std::map<std::string, Agent> pending_;
    std::uint64_t pushed_ = 0;
    std::uint64_t done_ = 0;
    bool running_ = false;
};

AgentEmbeddingQueue& agent_embedding_queue() {
    static AgentEmbeddingQueue* queue = new AgentEmbeddingQueue();  // its worker may outlive exit
    return *queue;
}

// Keeps agent vectors current as the store changes and marks the global routing cache stale.
class EmbeddingRoutingHooks : public AgentRoutingHooks {
public:
    void invalidate_routing_cache() override { get_global_routing_cache().invalidate(); }
    void update_embedding(const Agent& agent) override {
        // The backfill filters the same agents out; testing here avoids starting a worker for
        // nothing.
        if (agent.id.empty() || agent.is_orchestrator) return;
        agent_embedding_queue().push(agent);
    }
    void remove_embedding(const std::string& agent_id) override { get_embedding_router().remove(agent_id); }
    // Runs in the caller's thread and blocks for the requests, unlike update_embedding(), which
    // only queues.
    int backfill_embeddings(const std::vector<Agent>& agents) override {
        return get_embedding_router().backfill(agents);
    }
};

}  // namespace

// The hooks object has no state and reaches the router and the queue through their accessors, so
// creating it neither loads the vectors nor starts a thread.
void install_routing_embedding_hooks() { install_agent_routing_hooks(std::make_shared<EmbeddingRoutingHooks>()); }

// Covers the vectors in memory only; for the file to be written as well, the router's flush() has
// to follow.
void wait_for_agent_embeddings() { agent_embedding_queue().wait_idle(); }

}  // namespace orbelo
