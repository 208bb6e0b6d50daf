/*
 * Runs a connector request against a mailbox and calendar and turns the result into JSON data plus
 * a French sentence to be spoken. run_mail_connector takes the token and action out of the inputs,
 * builds the provider's adapter and hands over to run_action, which picks one Runner method. The
 * Runner methods reach the mailbox through MailAdapter alone, so nothing here depends on a given
 * provider. The two inbox summaries go through batch_triage first, and their ordering and wording
 * rely on the category and score it sets. Failed adapter calls become answers with ok false, while
 * failed model calls fall back to plainer wording.
 */
#include "mail/mail_core.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "core/backend/account_services.hpp"
#include "core/llm/llm_client.hpp"

namespace orbelo::mail {

using Clock = std::chrono::system_clock;

namespace {
auto logger() { return get_logger("mail"); }
}  // namespace

// ---- records ---------------------------------------------------------------------------------

Json ConnectorResult::to_json() const { return Json{{"ok", ok}, {"data", data}, {"vocal", vocal}}; }

// The actions are built from the same table that run_action quotes when it rejects an unknown
// action, so both lists stay in step.
Json ConnectorDescription::to_json() const {
    return Json{{"script", script},
                {"version", version},
                {"description", description},
                {"requires_token", requires_token},
                {"actions", action_specs_json()}};
}

Json MailEntry::to_json() const {
    Json j{{"id", id},
           {"thread_id", thread_id},
           {"from_name", from_name},
           {"from_email", from_email},
           {"subject", subject},
           {"received_at_relative", received_at_relative},
           {"snippet", snippet},
           {"sort_key", sort_key}};
    // Category and score are written only for entries that went through batch_triage. Search
    // results come straight from normalize_meta with no triage step here, so readers of the JSON
    // must accept that both keys can be absent.
    if (category) {
        j["category"] = category_name(*category);
        j["score"] = score;
    }
    return j;
}

Json CalendarEvent::to_json() const {
    return Json{{"id", id},
                {"title", title},
                {"start_iso", start_iso},
                {"location", location},
                {"attendees_count", attendees_count}};
}

// The table is built once, on the first call, and handed out by reference for the life of the
// process. It only describes the actions: run_action dispatches on its own list of names, so a new
// action needs an entry here and a branch there.
const std::vector<ActionSpec>& action_specs() {
    static const std::vector<ActionSpec> specs = {
        {"lire_urgences", "Lit les emails urgents et importants non lus (top 5 par priorite)", {}},
        {"synthese",
         "Synthese vocale de la boite (urgents priorises, pubs/newsletters ecartees)",
         {{"periode", "str — 'jour' (defaut) ou 'semaine'"},
          {"scope", "str — 'non_lus' (defaut) ou 'tous' (lus + non-lus)"}}},
        {"chercher",
         "Recherche des emails par mots-cles (expediteur, sujet, mot-cle)",
         {{"query", "str — mots-cles a chercher"}, {"max_results", "int — defaut 5, max 10"}}},
        {"lire_email",
         "Lit un email precis (par expediteur ou par identifiant) avec son corps",
         {{"from_name", "str — nom ou email expediteur (optionnel si email_id)"},
          {"email_id", "str — ID direct (optionnel si from_name)"},
          {"index", "int — 1=plus recent de cet expediteur (defaut: 1)"}}},
        {"creer_brouillon",
         "Cree un brouillon de mail (jamais d'envoi direct)",
         {{"to", "str — email ou nom du destinataire"},
          {"subject", "str — objet"},
          {"body", "str — corps du message"},
          {"reply_to_id", "str — ID email auquel repondre (optionnel)"}}},
        {"voir_agenda",
         "Lit les evenements de l'agenda (jour/semaine)",
         {{"periode", "str — 'jour' (defaut) ou 'semaine'"}}},
        {"creer_evenement",
         "Cree un evenement dans l'agenda (n'envoie JAMAIS d'invitation)",
         {{"titre", "str — titre de l'evenement"},
          {"debut", "str — date/heure ISO de debut (ex: 2026-06-06T14:00)"},
          {"duree", "int — duree en minutes (defaut 30)"},
          {"invites", "str — emails des invites separes par virgule (optionnel)"}}},
    };
    return specs;
}

Json action_specs_json() {
    Json list = Json::array();
    for (const auto& spec : action_specs()) {
        // Starting from an explicit object makes an action without parameters, such as
        // lire_urgences, give {} rather than null.
        Json params = Json::object();
        for (const auto& [name, note] : spec.params) params[name] = note;
        list.push_back(Json{{"name", spec.name}, {"description", spec.description}, {"params", params}});
    }
    return list;
}

// ---- helpers ---------------------------------------------------------------------------------

int safe_int(const Json& value, int fallback, int lo, int hi) {
    // Reads a whole number out of loosely typed JSON and forces it into lo..hi. With fallback 5
    // and range 1..10, the string "12" gives 10, 7.9 gives 7, and "abc", null or a missing value
    // gives 5. The fallback passes through the same clamp, so it should itself lie inside the
    // range.
    long long n = fallback;
    if (value.is_number_integer()) {
        n = value.get<long long>();
    } else if (value.is_number_float()) {
        double d = value.get<double>();
        // Casting a double that does not fit a long long is undefined, so the value is first held
        // within 1e15 either way. NaN and infinities take the fallback because clamping cannot
        // make a usable number of NaN.
        n = std::isfinite(d) ? static_cast<long long>(std::clamp(d, -1e15, 1e15)) : fallback;
    } else if (value.is_string()) {
        std::string s = trim(value.get<std::string>());
        std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
        // After an optional sign, one to fifteen digits are required, which keeps stoll below its
        // overflow limit, where it would throw. Text such as "12.5" or "3 mails" fails the test
        // and leaves the fallback in place.
        bool digits =
            i < s.size() && s.size() - i <= 15 &&
            std::all_of(s.begin() + static_cast<long>(i), s.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits) n = std::stoll(s);
    }
    return static_cast<int>(std::clamp<long long>(n, lo, hi));
}

std::string truncate_body(const std::string& text, std::size_t limit) {
    // The limit counts characters, not bytes, so accented text is not cut short. The marker is
    // added after the cut, so a shortened result is longer than the limit by the marker's length.
    if (utf8_length(text) <= limit) return text;
    std::string cut = utf8_truncate(text, limit);
    while (!cut.empty() && std::isspace(static_cast<unsigned char>(cut.back()))) cut.pop_back();
    return cut + TRUNCATION_MARK;
}

namespace {

// Uses the time zone of the process, so "today" and "yesterday" below follow local midnight.
// localtime_r fills the caller's own struct, where localtime would share one static buffer between
// threads.
std::tm local_tm(Clock::time_point t) {
    std::time_t tt = Clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm;
}

// Days since the epoch of a civil date.
long long day_number(int y, int m, int d) {
    // Years are counted from March, so January and February belong to the previous year and the
    // leap day falls at the very end. For 1970-01-01 this gives y = 1969, era 4, yoe 369, doy 306
    // and doe 135080; 4 * 146097 + 135080 - 719468 is 0, the epoch day.
    y -= m <= 2;
    // Integer division rounds toward zero, so negative years are shifted by 399 first to round
    // down. That keeps yoe within 0..399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    // Day within the March-based year: March maps to month 0 and February to month 11. The 153/5
    // factor reproduces the 31 and 30 day pattern of the months, so 1 March gives 0 and 1 January
    // gives 306.
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Converts from the tm conventions, years since 1900 and months from 0. Subtracting two of these
// counts midnights crossed rather than 24-hour spans: 23:50 and 00:10 the next morning are one day
// apart.
long long local_day(const std::tm& tm) { return day_number(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday); }

std::string hhmm(const std::tm& tm) { return fmt::format("{:02d}h{:02d}", tm.tm_hour, tm.tm_min); }
std::string ddmm(int d, int m) { return fmt::format("{:02d}/{:02d}", d, m); }

// Checks the shape only, four digits, dash, two digits, dash, two digits. The month and day ranges
// are not tested. spoken_time relies on this before its stoi calls, which would throw on text
// without digits.
bool is_date_only(const std::string& s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

}  // namespace

// Turns an ISO date or date-time into spoken French relative to now. A bare date is compared as a
// calendar day, without time zone conversion, while a date-time is parsed to an instant and then
// shown in local time. Only today and tomorrow get their own words; past days and later ones are
// both read as day and month.
std::string spoken_time(const std::string& iso, Clock::time_point now) {
    std::string s = trim(iso);
    if (s.empty()) return "date inconnue";
    const long long today = local_day(local_tm(now));
    if (is_date_only(s)) {
        int y = std::stoi(s.substr(0, 4)), m = std::stoi(s.substr(5, 2)), d = std::stoi(s.substr(8, 2));
        long long diff = day_number(y, m, d) - today;
        if (diff == 0) return "aujourd'hui";
        if (diff == 1) return "demain";
        return "le " + ddmm(d, m);
    }
    std::string text = s;
    // Minutes only ("2026-06-06T14:00") are read with zero seconds.
    if (text.size() == 16 && (text[10] == 'T' || text[10] == ' '))
        text += ":00";
    else if (text.size() > 16 && (text[16] == 'Z' || text[16] == '+' || text[16] == '-'))
        text.insert(16, ":00");
    auto parsed = parse_iso(text);
    // Text that cannot be parsed is read back as given, cut to 16 characters, the length of a date
    // with hours and minutes. The caller still gets something to say instead of an error.
    if (!parsed) return utf8_truncate(s, 16);
    std::tm tm = local_tm(*parsed);
    long long diff = local_day(tm) - today;
    if (diff == 0) return "aujourd'hui a " + hhmm(tm);
    if (diff == 1) return "demain a " + hhmm(tm);
    return "le " + ddmm(tm.tm_mday, tm.tm_mon + 1) + " a " + hhmm(tm);
}

// Picks the wording by elapsed time under an hour, then by local calendar day. A message from
// 23:00 read at 01:00 is two hours old but gives "hier a 23h00", because one midnight lies between
// them. Seven days or more gives the date alone, without the year.
std::string relative_received(Clock::time_point when, Clock::time_point now) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - when).count();
    // A timestamp slightly in the future, as clock differences can give, makes secs negative and
    // also lands here.
    if (secs < 60) return "a l'instant";
    if (secs < 3600) {
        long long m = secs / 60;
        return fmt::format("il y a {} minute{}", m, m > 1 ? "s" : "");
    }
    std::tm tm = local_tm(when);
    long long days = local_day(local_tm(now)) - local_day(tm);
    if (days <= 0) return "aujourd'hui a " + hhmm(tm);
    if (days == 1) return "hier a " + hhmm(tm);
    if (days < 7) return fmt::format("il y a {} jours", days);
    return "le " + ddmm(tm.tm_mday, tm.tm_mon + 1);
}

// Builds the user message for the model. Untrusted data, such as mail text written by strangers,
// is announced by a preamble and set between two marker lines to separate it from the instruction.
// With no data the instruction goes out alone, whatever the flag says.
std::string script_llm_message(const std::string& instruction, const std::string& data, bool untrusted) {
    if (data.empty()) return instruction;
    if (!untrusted) return instruction + "\n\n" + data;
    return instruction + "\n\n" + UNTRUSTED_PREAMBLE + "\n\n--- DONNEES (non fiables) ---\n" + data +
           "\n--- FIN DONNEES ---";
}

// Makes one model call and reduces each kind of failure to nullopt, so that callers need a single
// fallback path. Client, usage report and hosted flag come in as arguments, which lets the call
// run without the process-wide services that script_llm supplies.
std::optional<std::string> script_llm_through(LLMClient& client, const ScriptUsageFn& report, bool hosted,
                                              const std::string& instruction, const ScriptLlmOptions& options) {
    try {
        AgentModelInputs agent;
        // A tier other than "thinking", including an empty or misspelt one, is treated as "fast".
        agent.llm_tier = options.tier == "thinking" ? "thinking" : "fast";
        ModelChoice choice = resolve_llm_model(agent, hosted);
        ChatOptions chat;
        chat.system_prompt = options.system;
        chat.model = choice.model;
        chat.reasoning_effort = choice.reasoning_effort;
        auto answer = client.chat(script_llm_message(instruction, options.data, options.untrusted), chat);
        if (!answer) return std::nullopt;
        // Usage is reported before the text is examined, because an empty answer has still
        // consumed tokens. The inner try keeps a failed report from discarding an answer that has
        // already arrived.
        if (answer->usage && answer->usage->total_tokens > 0 && report) {
            try {
                report(*answer->usage, choice.model);
            } catch (...) {
                logger()->warn("Consommation LLM non comptée ({} jetons, {}): {}", answer->usage->total_tokens,
                               choice.model, current_exception_text());
            }
        }
        // A reply made only of whitespace counts as no answer; other text is returned untrimmed,
        // and trimming is left to the caller.
        if (trim(answer->text).empty()) return std::nullopt;
        return answer->text;
    } catch (...) {
        logger()->warn("Appel LLM du script sans réponse: {}", current_exception_text());
        return std::nullopt;
    }
}

// Supplies the shared client, usage tracking and hosted flag to script_llm_through. Its own try is
// needed because get_llm_client and is_supabase_configured run while the arguments are evaluated,
// before the inner function's try begins.
std::optional<std::string> script_llm(const std::string& instruction, const ScriptLlmOptions& options) {
    try {
        // track_llm_call reports only on a hosted backend with a signed-in user.
        auto report = [](const TokenUsage& usage, const std::string& model) {
            track_llm_call(LlmTokenCounts{usage.total_tokens, usage.completion_tokens}, model);
        };
        return script_llm_through(*get_llm_client(), report, is_supabase_configured(), instruction, options);
    } catch (...) {
        logger()->warn("Appel LLM du script sans réponse: {}", current_exception_text());
        return std::nullopt;
    }
}

// ---- batch triage ----------------------------------------------------------------------------

BatchTriage batch_triage(MailAdapter& adapter, const std::vector<Json>& messages) {
    BatchTriage out;
    std::map<std::string, int> history;
    try {
        // The history refines the sorting but is not required for it. If it cannot be read, the
        // map stays empty, no sender counts as known, and triage goes on with the headers.
        history = adapter.reply_history();
    } catch (...) {
        logger()->warn("Tri sans historique des réponses: {}", current_exception_text());
    }
    std::set<std::string> known;
    // An address is known as soon as it appears in the history, whatever its count; the counts
    // themselves are passed to triage separately.
    for (const auto& [address, count] : history) known.insert(address);
    static const std::set<std::string> NO_VIP;
    out.entries.reserve(messages.size());
    for (const auto& raw : messages) {
        TriageResult t = triage_from_headers(adapter.triage_headers(raw), known, NO_VIP, history);
        // The map gains a key only when a category first occurs, which is why later reads go
        // through count_of, where a missing key means zero.
        out.counts[category_name(t.category)]++;
        MailEntry entry = adapter.normalize_meta(raw);
        // normalize_meta fills in what is displayed, and the triage result is then written over
        // its category and score. Callers dereference category without testing it, so it must be
        // set on each entry here.
        entry.category = t.category;
        entry.score = t.score;
        out.entries.push_back(std::move(entry));
    }
    return out;
}

// ---- actions ---------------------------------------------------------------------------------

namespace {

// A failure carries null data and a sentence to speak, which lets callers tell it from a
// successful empty result, whose data is an object with a zero count.
ConnectorResult failure(std::string vocal) { return {false, nullptr, std::move(vocal)}; }
ConnectorResult success(Json data, std::string vocal) { return {true, std::move(data), std::move(vocal)}; }

// Reads a parameter as text whatever its JSON type: a string is returned as it is, 5 becomes "5"
// and true becomes "true". A missing key, a null and params that are not an object all give an
// empty string, so callers cannot tell these apart from the result.
std::string text_param(const Json& params, const char* name) {
    if (!params.is_object()) return {};
    auto it = params.find(name);
    if (it == params.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

// French keeps the singular for zero as well as one, so the "s" starts at two.
std::string plural(long long n) { return n > 1 ? "s" : ""; }

int count_of(const std::map<std::string, int>& counts, const char* name) {
    auto it = counts.find(name);
    return it == counts.end() ? 0 : it->second;
}

Json zero_stats() {
    return Json{{"urgent", 0}, {"action", 0}, {"perso", 0}, {"pro", 0}, {"notif", 0}, {"pub", 0}, {"total", 0}};
}

// The category figures cover just the messages that were fetched and triaged, while total is the
// mailbox's own figure. They may therefore add up to less than the total. The caller chooses the
// name of the total's key.
Json category_stats(const char* total_key, long long total, const std::map<std::string, int>& c) {
    return Json{{total_key, total},
                {"urgent", count_of(c, "URGENT")},
                {"action", count_of(c, "ACTION")},
                {"perso", count_of(c, "PERSO")},
                {"pro", count_of(c, "PRO")},
                {"notif", count_of(c, "NOTIF")},
                {"pub", count_of(c, "PUB")}};
}

std::string join(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

Json entries_json(const std::vector<MailEntry>& entries) {
    Json list = Json::array();
    for (const auto& e : entries) list.push_back(e.to_json());
    return list;
}

// Holds the adapter and context by reference for the length of one action, so both must outlive
// it. run_action creates one on the stack for each call, and nothing is kept between actions.
struct Runner {
    MailAdapter& adapter;
    const ActionContext& ctx;

    void emit(const std::string& label) const {
        if (ctx.progress) ctx.progress(ProgressEvent{label});
    }
    // The context may supply a fixed clock, which makes wording such as "demain" repeatable;
    // otherwise the system clock is used.
    Clock::time_point now() const { return ctx.now ? ctx.now() : Clock::now(); }
    std::optional<std::string> digest(const std::string& instruction, const std::string& data) const {
        // A digest function in the context replaces the model call entirely. If it throws, the
        // result is nullopt and script_llm is not tried as a second choice; the caller then writes
        // its own sentence.
        if (ctx.digest) {
            try {
                return ctx.digest(instruction, data);
            } catch (...) {
                logger()->warn("Résumé des messages impossible: {}", current_exception_text());
                return std::nullopt;
            }
        }
        ScriptLlmOptions options;
        options.data = data;
        return script_llm(instruction, options);
    }

    ConnectorResult synthese(const Json& params) const {
        std::string periode = text_param(params, "periode");
        // The default applies only when the key is absent. text_param gives an empty string both
        // for a missing key and for an explicit empty value, hence the separate test on params.
        if (!params.is_object() || !params.contains("periode")) periode = "jour";
        std::string scope = text_param(params, "scope");
        if (scope != "tous") scope = "non_lus";
        const std::string period_label = periode == "semaine" ? "cette semaine" : "aujourd'hui";
        // The label carries its own trailing space, so the sentences built from it have no double
        // space when the scope is "tous" and the label is empty.
        const std::string scope_label = scope == "tous" ? "" : "non lus ";

        emit("Lecture de la boite...");
        std::vector<Json> messages;
        long long total = 0;
        try {
            // The call returns the messages actually fetched, requested with SYNTHESE_SCAN_MAX as
            // the maximum, and the total for the same request. The two can differ, and the gap is
            // announced at the end as messages not analysed.
            std::tie(messages, total) = adapter.list_inbox(scope, periode, SYNTHESE_SCAN_MAX);
        } catch (const std::exception& e) {
            return failure(std::string("Impossible de lire la boite : ") + e.what());
        }
        if (messages.empty()) {
            return success(
                Json{{"count", 0}, {"critical", Json::array()}, {"normal", Json::array()}, {"stats", zero_stats()}},
                "Aucun message " + scope_label + period_label + ".");
        }
        emit("Analyse des expediteurs connus...");
        emit(fmt::format("Tri de {} messages...", messages.size()));
        BatchTriage batch = batch_triage(adapter, messages);

        std::vector<MailEntry> critical, normal;
        // Entries that are neither critical nor normal go into no list; they survive only in the
        // category counts.
        for (const auto& e : batch.entries) {
            if (is_critical(*e.category))
                critical.push_back(e);
            else if (is_normal(*e.category))
                normal.push_back(e);
        }
        const int ignored =
            count_of(batch.counts, "PUB") + count_of(batch.counts, "NEWSLETTER") + count_of(batch.counts, "NOTIF");
        // With a total of 120 and 50 messages fetched, 70 are reported as not scanned. The floor
        // at zero covers a total smaller than the number of messages received.
        const long long not_scanned = std::max<long long>(0, total - static_cast<long long>(messages.size()));
        // Highest score first, and among equal scores the larger sort_key first. The sort is
        // stable, so entries equal on both keep the adapter's order; the normal list below relies
        // on that order alone for its ties.
        std::stable_sort(critical.begin(), critical.end(), [](const MailEntry& a, const MailEntry& b) {
            if (a.score != b.score) return a.score > b.score;
            return a.sort_key > b.sort_key;
        });
        std::stable_sort(normal.begin(), normal.end(),
                         [](const MailEntry& a, const MailEntry& b) { return a.score > b.score; });

        emit("Redaction de la synthese...");
        std::vector<std::string> s;
        s.push_back(fmt::format("{} message{} {}{}.", total, plural(total), scope_label, period_label));
        if (!critical.empty()) {
            s.push_back(fmt::format("{} a traiter en priorite :", critical.size()));
            // The cap applies to speech only. The JSON further down still holds the complete
            // critical list, and two entries beyond the cap are spoken as "Et 2 autres a traiter."
            for (std::size_t i = 0; i < critical.size() && i < CRITICAL_LIST_MAX; ++i) {
                const auto& e = critical[i];
                s.push_back(e.from_name + ", " + e.received_at_relative + " : " + e.subject + ".");
            }
            if (critical.size() > CRITICAL_LIST_MAX) {
                auto extra = static_cast<long long>(critical.size() - CRITICAL_LIST_MAX);
                s.push_back(fmt::format("Et {} autre{} a traiter.", extra, plural(extra)));
            }
        }
        if (!normal.empty()) {
            std::vector<std::string> lines;
            // At most NORMAL_LLM_MAX entries are sent to the model, the best scored ones since the
            // list is already sorted. Sender and subject are enough for a grouped summary, so
            // message bodies are not sent.
            for (std::size_t i = 0; i < normal.size() && i < NORMAL_LLM_MAX; ++i) {
                const auto& e = normal[i];
                lines.push_back(fmt::format("- [{}] {} : {}", category_name(*e.category), e.from_name, e.subject));
            }
            auto text = digest("Voici des emails de suivi (non urgents) de l'utilisateur (" + period_label +
                                   "). Redige UNE a DEUX phrases de synthese vocale en francais, en regroupant par "
                                   "theme ou expediteur. Factuel et bref. Ne liste pas un par un, synthetise.",
                               join(lines, "\n"));
            // Without a usable digest the sentence is built locally from the full count and the
            // top entry, for example "3 autres en suivi, dont Marie (...)". normal[0] exists
            // because this branch runs only on a non-empty list.
            if (text && !trim(*text).empty()) {
                s.push_back(trim(*text));
            } else {
                auto n = static_cast<long long>(normal.size());
                s.push_back(fmt::format("{} autre{} en suivi, dont {} ({}).", n, plural(n), normal[0].from_name,
                                        utf8_truncate(normal[0].subject, 40)));
            }
        }
        if (critical.empty() && normal.empty()) {
            s.push_back(ignored > 0 ? fmt::format("Rien d'important — {} newsletters ou pubs ecartees.", ignored)
                                    : std::string("Rien d'important."));
        } else if (ignored > 0) {
            s.push_back(fmt::format("{} newsletters ou pubs ignorees.", ignored));
        }
        if (not_scanned > 0) s.push_back(fmt::format("({} plus anciens non analyses.)", not_scanned));

        // The count covers the critical and normal lists in full, not just the part spoken aloud,
        // so it matches the lengths of the two arrays beside it.
        Json data{{"count", critical.size() + normal.size()},
                  {"critical", entries_json(critical)},
                  {"normal", entries_json(normal)},
                  {"stats", category_stats("total", total, batch.counts)},
                  {"not_scanned", not_scanned}};
        return success(std::move(data), join(s, " "));
    }

    ConnectorResult lire_urgences() const {
        emit("Lecture de la boite...");
        std::vector<Json> messages;
        long long total = 0;
        try {
            // The period is left empty here, and the unread scope is fixed, so this action takes
            // no parameters.
            std::tie(messages, total) = adapter.list_inbox("non_lus", "", URGENCES_SCAN_MAX);
        } catch (const std::exception& e) {
            return failure(std::string("Impossible de lire la boite : ") + e.what());
        }
        if (messages.empty()) {
            return success(Json{{"count", 0},
                                {"emails", Json::array()},
                                {"stats", zero_stats()},
                                {"suggested_actions", Json::array()}},
                           "Votre boite est vide, aucun message non lu.");
        }
        emit("Analyse des expediteurs connus...");
        emit(fmt::format("Tri de {} messages...", messages.size()));
        BatchTriage batch = batch_triage(adapter, messages);

        auto by_score = [](const MailEntry& a, const MailEntry& b) { return a.score > b.score; };
        std::vector<MailEntry> top, fill;
        for (const auto& e : batch.entries) {
            if (is_critical(*e.category))
                top.push_back(e);
            else if (is_normal(*e.category))
                fill.push_back(e);
        }
        // Critical messages are sorted and cut to the limit before normal ones fill the places
        // left. With two critical messages, URGENCES_TOP_N - 2 places remain. The order matters: a
        // normal message with a high score never displaces a critical one.
        std::stable_sort(top.begin(), top.end(), by_score);
        if (top.size() > URGENCES_TOP_N) top.resize(URGENCES_TOP_N);
        std::stable_sort(fill.begin(), fill.end(), by_score);
        for (std::size_t i = 0; top.size() < URGENCES_TOP_N && i < fill.size(); ++i) top.push_back(fill[i]);

        emit(fmt::format("Lecture de {} message(s) importants...", top.size()));
        Json items = Json::array();
        Json suggestions = Json::array();
        std::vector<std::string> item_sentences;
        for (const auto& e : top) {
            std::string body = e.snippet;
            bool attachment = false;
            // Each selected message costs one more read to get its body and attachment flag. If
            // that read throws or finds nothing, the entry stays in the answer with its snippet as
            // the body, so one bad message does not lose the others.
            try {
                if (auto raw = adapter.get_full(e.id)) {
                    MailDetail d = adapter.normalize_full(*raw);
                    body = d.body;
                    attachment = d.has_attachment;
                }
            } catch (...) {
                logger()->warn("Message {} résumé sur son extrait, lecture complète impossible: {}", e.id,
                               current_exception_text());
            }
            // The subject is shortened for the spoken summary alone; the JSON subject and the
            // suggested reply subject keep their full length.
            std::string short_subject = utf8_length(e.subject) > 60 ? utf8_truncate(e.subject, 60) + "..." : e.subject;
            std::string summary;
            switch (*e.category) {
                case Category::URGENT: summary = e.from_name + " — urgent : " + short_subject; break;
                case Category::ACTION: summary = e.from_name + " attend une reponse : " + short_subject; break;
                case Category::PERSO: summary = "Message personnel de " + e.from_name; break;
                default: summary = e.from_name + " : " + short_subject; break;
            }
            items.push_back(Json{{"id", e.id},
                                 {"thread_id", e.thread_id},
                                 {"category", category_name(*e.category)},
                                 {"score", e.score},
                                 {"from_name", e.from_name},
                                 {"from_email", e.from_email},
                                 {"subject", e.subject},
                                 {"body_preview", truncate_body(body, EMAIL_BODY_PREVIEW_MAX)},
                                 {"received_at_relative", e.received_at_relative},
                                 {"has_attachment", attachment},
                                 {"vocal_summary", summary}});
            item_sentences.push_back(e.from_name + ", " + e.received_at_relative + " : " + summary + ".");
            // Only critical messages lead to a suggested reply. The params use the names
            // creer_brouillon reads, to, reply_to_id and subject, so a suggestion can be run as an
            // action without being rewritten.
            if (is_critical(*e.category)) {
                suggestions.push_back(Json{
                    {"label", "Preparer reponse pour " + e.from_name},
                    {"action", "creer_brouillon"},
                    {"params", Json{{"to", e.from_email}, {"reply_to_id", e.id}, {"subject", "Re: " + e.subject}}}});
            }
        }
        const int newsletters = count_of(batch.counts, "NEWSLETTER") + count_of(batch.counts, "PUB");
        // Counts the important messages of the whole batch, so the spoken figure may exceed the
        // number of messages listed after it, which stops at URGENCES_TOP_N.
        const int important = count_of(batch.counts, "URGENT") + count_of(batch.counts, "ACTION");
        std::vector<std::string> s;
        s.push_back(fmt::format("{} messages non lus.", total));
        if (items.empty()) {
            if (newsletters > 0) s.push_back(fmt::format("{} newsletters ignorees.", newsletters));
        } else {
            if (important > 0) s.push_back(fmt::format("{} important{}.", important, plural(important)));
            for (auto& line : item_sentences) s.push_back(line);
            if (newsletters > 0) s.push_back(fmt::format("{} newsletters ignorees.", newsletters));
            if (!suggestions.empty()) {
                std::vector<std::string> names;
                // Names at most three recipients, by the part of their address before the at sign.
                // Three read as "a, b et c" and two as "a et b". An address without an at sign is
                // used whole, since find then returns npos and substr takes the full string.
                for (std::size_t i = 0; i < suggestions.size() && i < 3; ++i) {
                    std::string to = suggestions[i]["params"]["to"].get<std::string>();
                    names.push_back(to.substr(0, to.find('@')));
                }
                std::string joined =
                    names.size() == 3 ? names[0] + ", " + names[1] + " et " + names[2] : join(names, " et ");
                s.push_back("Voulez-vous que je prepare des brouillons pour " + joined + " ?");
            } else {
                // Reached when the list holds only normal messages used as filler. top[0] exists
                // because items has one element for each entry of top and is not empty here.
                s.push_back("Voulez-vous que je redige une reponse a " + top[0].from_name + " ?");
            }
        }
        Json data{{"count", items.size()},
                  {"emails", items},
                  {"stats", category_stats("total_unread", total, batch.counts)},
                  {"suggested_actions", suggestions}};
        return success(std::move(data), join(s, " "));
    }

    ConnectorResult chercher(const Json& params) const {
        const std::string query = text_param(params, "query");
        if (trim(query).empty()) return failure("Precisez ce que vous cherchez (expediteur, sujet ou mot-cle).");
        // value() throws on JSON that is not an object, so the type is tested first. A missing or
        // null max_results then gives 5, and a larger request is held to SEARCH_MAX.
        const int n = safe_int(params.is_object() ? params.value("max_results", Json()) : Json(), 5, 1, SEARCH_MAX);
        std::vector<Json> messages;
        long long total = 0;
        try {
            std::tie(messages, total) = adapter.search(query, n);
        } catch (const std::exception& e) {
            return failure(std::string("Recherche impossible : ") + e.what());
        }
        if (messages.empty()) {
            return success(Json{{"count", 0}, {"emails", Json::array()}, {"query", query}},
                           "Aucun email trouve pour « " + query + " ».");
        }
        // Results are normalised but not triaged, and stay in the order the adapter returned them.
        // The spoken total comes from the search itself and may exceed the number of entries
        // listed, which is what the JSON count holds.
        std::vector<MailEntry> entries;
        for (const auto& raw : messages) entries.push_back(adapter.normalize_meta(raw));
        std::vector<std::string> s;
        s.push_back(fmt::format("{} resultat{} pour « {} ».", total, plural(total), query));
        for (const auto& e : entries)
            s.push_back(e.from_name + ", " + e.received_at_relative + " : " + e.subject + ".");
        return success(Json{{"count", entries.size()}, {"emails", entries_json(entries)}, {"query", query}},
                       join(s, " "));
    }

    ConnectorResult lire_email(const Json& params) const {
        std::string id = trim(text_param(params, "email_id"));
        const std::string from_name = text_param(params, "from_name");
        // An explicit identifier wins, and the sender name is then ignored. Otherwise the sender
        // and a one-based index, held to 1..20, are first resolved to an identifier, so both
        // routes share the read below.
        if (id.empty()) {
            if (trim(from_name).empty()) return failure("Precisez l'expediteur ou l'identifiant de l'email a lire.");
            const int index = safe_int(params.is_object() ? params.value("index", Json()) : Json(), 1, 1, 20);
            std::optional<std::string> found;
            try {
                found = adapter.find_id(from_name, index);
            } catch (const std::exception& e) {
                return failure(std::string("Recherche impossible : ") + e.what());
            }
            // Missing and empty identifiers are treated alike, so an empty one is not passed on to
            // get_full.
            if (!found || found->empty()) return failure("Aucun email trouve de « " + from_name + " ».");
            id = *found;
        }
        std::optional<Json> raw;
        try {
            raw = adapter.get_full(id);
        } catch (const std::exception& e) {
            return failure(std::string("Lecture impossible : ") + e.what());
        }
        // An empty optional means the message was not found, which gets a different sentence from
        // a read that failed with an exception.
        if (!raw) return failure("Email introuvable.");
        MailDetail d = adapter.normalize_full(*raw);
        std::string body = truncate_body(d.body, EMAIL_BODY_FULL_MAX);
        // Falls back to the identifier used for the read when the normalised message has none, so
        // the caller can still refer to this message later.
        Json data{{"id", d.id.empty() ? id : d.id},
                  {"thread_id", d.thread_id},
                  {"from_name", d.from_name},
                  {"from_email", d.from_email},
                  {"subject", d.subject},
                  {"received_at_relative", d.received_at_relative},
                  {"body", body},
                  {"has_attachment", d.has_attachment}};
        return success(std::move(data),
                       "De " + d.from_name + ", " + d.received_at_relative + ". Objet : " + d.subject + ". " + body);
    }

    ConnectorResult creer_brouillon(const Json& params) const {
        const std::string to = text_param(params, "to");
        const std::string subject = text_param(params, "subject");
        const std::string body = text_param(params, "body");
        const std::string reply_to = text_param(params, "reply_to_id");
        if (trim(to).empty()) return failure("Parametre 'to' manquant pour creer le brouillon.");
        // The subject may be left out only for a reply. The adapter then receives it empty
        // together with the message identifier, and "(reponse)" is merely what the answer shows in
        // its place.
        if (subject.empty() && reply_to.empty())
            return failure("Parametre 'subject' manquant pour creer le brouillon.");
        std::string draft_id;
        try {
            draft_id = adapter.create_draft(to, subject, body, reply_to);
        } catch (const std::exception& e) {
            return failure(std::string("Impossible de creer le brouillon : ") + e.what());
        }
        const std::string shown = subject.empty() ? "(reponse)" : subject;
        return success(
            Json{{"draft_id", draft_id}, {"to", to}, {"subject", shown}},
            "Brouillon cree pour " + to + " — sujet : " + shown + ". Vous pouvez le relire avant d'envoyer.");
    }

    ConnectorResult voir_agenda(const Json& params) const {
        std::string periode = text_param(params, "periode");
        // Missing, null and empty values all become "jour" before the adapter sees them. Other
        // text is passed through unchanged, and only "semaine" changes the spoken label.
        if (periode.empty()) periode = "jour";
        const std::string period_label = periode == "semaine" ? "cette semaine" : "aujourd'hui";
        std::vector<CalendarEvent> events;
        try {
            events = adapter.list_events(periode);
        } catch (const std::exception& e) {
            return failure(std::string("Impossible de lire l'agenda : ") + e.what());
        }
        if (events.empty())
            return success(Json{{"count", 0}, {"events", Json::array()}}, "Rien a l'agenda " + period_label + ".");
        // The time is read once so that all events are worded against the same instant, even if
        // midnight passes during the loop.
        const auto at = now();
        std::vector<std::string> s;
        auto n = static_cast<long long>(events.size());
        s.push_back(fmt::format("{} evenement{} {} :", n, plural(n), period_label));
        Json list = Json::array();
        for (const auto& ev : events) {
            s.push_back(spoken_time(ev.start_iso, at) + " : " + ev.title +
                        (ev.location.empty() ? "" : " (" + ev.location + ")") + ".");
            list.push_back(ev.to_json());
        }
        return success(Json{{"count", events.size()}, {"events", list}}, join(s, " "));
    }

    ConnectorResult creer_evenement(const Json& params) const {
        const std::string titre = text_param(params, "titre");
        const std::string debut = text_param(params, "debut");
        if (trim(titre).empty()) return failure("Precisez le titre de l'evenement.");
        if (trim(debut).empty()) return failure("Precisez la date et l'heure de debut (ex: 2026-06-06T14:00).");
        // Duration in minutes: 30 when missing or unreadable, and otherwise held between 5 and
        // 1440, a full day.
        const int minutes = safe_int(params.is_object() ? params.value("duree", Json()) : Json(), 30, 5, 1440);
        std::string raw = text_param(params, "invites");
        // Semicolons are turned into commas so that one split handles both separators. Blank
        // pieces are dropped, so "a; b,,c" gives a, b and c.
        std::replace(raw.begin(), raw.end(), ';', ',');
        std::vector<std::string> invites;
        std::size_t start = 0;
        // The last piece ends at the end of the text, and start then moves to size + 1, which
        // stops the loop. Empty input makes one pass, produces a blank piece and adds nothing.
        while (start <= raw.size()) {
            auto comma = raw.find(',', start);
            if (comma == std::string::npos) comma = raw.size();
            auto item = trim(std::string_view(raw).substr(start, comma - start));
            if (!item.empty()) invites.push_back(item);
            start = comma + 1;
        }
        std::string event_id;
        try {
            event_id = adapter.create_event(titre, debut, minutes, invites);
        } catch (const std::exception& e) {
            return failure(std::string("Impossible de creer l'evenement : ") + e.what());
        }
        std::string suffix;
        // The addresses go to the adapter with the event, and the sentence tells the user that no
        // invitation has been sent, so they know that step is still theirs.
        if (!invites.empty())
            suffix = fmt::format(" {} invite(s) ajoute(s) — invitations NON envoyees, a envoyer depuis votre agenda.",
                                 invites.size());
        // The spoken time is worked out from the start text the caller gave, not from the
        // calendar's reply. Text that spoken_time cannot parse is read back nearly as typed.
        return success(Json{{"event_id", event_id}, {"titre", titre}, {"debut", debut}},
                       "Evenement « " + titre + " » cree, " + spoken_time(debut, now()) + "." + suffix);
    }
};

}  // namespace

// Matches the action name exactly, including case. An unknown name produces a failure that lists
// the names from action_specs, which lets the caller correct itself. Errors an action does not
// catch pass through to the caller.
ConnectorResult run_action(MailAdapter& adapter, const std::string& action, const Json& params,
                           const ActionContext& context) {
    Runner r{adapter, context};
    if (action == "synthese") return r.synthese(params);
    if (action == "lire_urgences") return r.lire_urgences();
    if (action == "chercher") return r.chercher(params);
    if (action == "lire_email") return r.lire_email(params);
    if (action == "creer_brouillon") return r.creer_brouillon(params);
    if (action == "voir_agenda") return r.voir_agenda(params);
    if (action == "creer_evenement") return r.creer_evenement(params);
    std::vector<std::string> names;
    for (const auto& spec : action_specs()) names.push_back(spec.name);
    return failure("Action inconnue : '" + action + "'. Actions disponibles : " + join(names, ", "));
}

ConnectorResult run_mail_connector(const MailProviderRun& provider, const Json& inputs, const ProgressSink& progress,
                                   const ActionContext& context) {
    // json_string is called only on an object. Inputs of another type leave the token empty and
    // end at the reconnect message, so the code after that check can treat inputs as an object.
    const std::string token = inputs.is_object() ? json_string(inputs, "_token") : std::string();
    if (token.empty())
        return {false, nullptr,
                "Token " + provider.name + " non disponible. Reconnectez votre compte " + provider.name +
                    " dans Connexions."};
    const std::string action = json_string(inputs, "action");
    if (action.empty()) return {false, nullptr, "Parametre 'action' manquant."};
    // The token and the action name are left out of the params, so the actions never see the
    // token; it reaches only the provider's factory.
    Json params = Json::object();
    for (const auto& [k, v] : inputs.items())
        if (k != "_token" && k != "action") params[k] = v;
    // Building the adapter is inside the try as well, so an error there becomes a spoken answer
    // just like one raised during the action. The unique_ptr releases the adapter on both paths.
    try {
        std::unique_ptr<MailAdapter> adapter = provider.adapter(token, context.now);
        // The context is copied so that replacing the progress sink does not alter the caller's.
        // The sink passed as an argument takes precedence, and an empty one keeps the sink already
        // in the context.
        ActionContext ctx = context;
        if (progress) ctx.progress = progress;
        return run_action(*adapter, action, params, ctx);
    } catch (const std::exception& e) {
        return {false, nullptr, "Erreur " + provider.name + " : " + e.what()};
    }
}

}  // namespace orbelo::mail
