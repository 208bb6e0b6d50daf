/*
 * Drives the dictation, translation, ghostwriter and correction handlers from the hotkey onward
 * and checks the notices, pasted text, requests, history and usage rows that result. A voice run
 * takes two presses: the first starts recording, the second ends it and hands the take to a
 * worker, which transcribes, may call the chat model, then pastes. A correction takes one press
 * and works on the selected text. The runs share the rig's session state, so tests here also check
 * that success, refusal, error and cancel leave it idle. The last test exercises that state
 * directly, without a handler or rig.
 */
#include "handlers/voice_modes.hpp"

#include <gtest/gtest.h>

#include "core/llm/prompts.hpp"
#include "handlers/voice_rig.hpp"

namespace orbelo {
namespace {

using test::Endpoint;
using test::Notice;
using test::VoiceRig;

// The lookup result is dereferenced unchecked, so the id must be one that get_prompt knows.
std::string prompt(const char* id) { return *get_prompt(id); }

// The state a finished run must leave behind, whatever its outcome. A leftover cancel flag or
// context could leak into the next run, so both are checked along with the idle state and the
// stopped recorder.
void expect_idle_and_clean(VoiceRig& rig) {
    EXPECT_EQ(rig.state.state(), AppState::idle);
    EXPECT_FALSE(rig.state.is_cancel_requested());
    EXPECT_FALSE(rig.state.get_context().has_value());
    EXPECT_FALSE(rig.recorder.is_recording());
}

// Selects the handler that make_handler builds, so that one table of cases can mix both modes.
enum class Mode { transcription, translation };

// The handler gets the rig's thread function in place of its own, which lets the rig record worker
// names and join the workers before a test reads results. Callers declare the rig first, so it
// outlives the handler built on its services.
std::unique_ptr<VoiceHandler> make_handler(Mode mode, VoiceRig& rig) {
    std::unique_ptr<VoiceHandler> h;
    if (mode == Mode::transcription)
        h = std::make_unique<TranscriptionHandler>(rig.services());
    else
        h = std::make_unique<TranslationHandler>(rig.services());
    h->set_thread_func(rig.thread_func());
    return h;
}

// Main paths and errors of a dictation, each on a fresh rig.
TEST(VoiceModes, DictationOutcomes) {
    // An empty optional does not mean the same in each field: for pasted and history it asserts
    // that nothing was pasted or recorded, while for clipboard it skips the check.
    struct Case {
        const char* name;
        Mode mode;
        std::function<void(VoiceRig&)> setup;
        Notice last_notice;
        std::optional<std::string> pasted;                           // what reached the application
        std::optional<std::string> clipboard;                        // left on the clipboard afterwards
        std::optional<std::pair<std::string, std::string>> history;  // input, output
    };
    const std::string key_missing = "Clé API MISTRAL_API_KEY non configurée. Ouvrez Paramètres > Connexions.";
    // Cases that set no transcription text expect the fake's "Bonjour le monde". A refused paste
    // still counts as a success in the history, with the text left on the clipboard. The two 429
    // cases differ: the transcription error quotes the service's message and a vague delay, while
    // the model's turns the pushed "7" into "dans 7s". An empty transcript and an empty model
    // answer both end in "Vide".
    const Case cases[] = {
        {"dictée collée",
         Mode::transcription,
         {},
         {"✅ Transcription", "Collé!"},
         "Bonjour le monde",
         std::nullopt,
         std::pair{"Bonjour le monde", "Bonjour le monde"}},
        {"traduction",
         Mode::translation,
         [](VoiceRig& r) { r.fake.push_chat_text("Hello world"); },
         {"✅ Traduction", "Collé!"},
         "Hello world",
         std::nullopt,
         std::pair{"Bonjour le monde", "Hello world"}},
        {"collage refusé",
         Mode::transcription,
         [](VoiceRig& r) { r.input.fail_key = "v"; },
         {"⚠️ Transcription", "Copié (paste échoué)"},
         std::nullopt,
         "Bonjour le monde",
         std::pair{"Bonjour le monde", "Bonjour le monde"}},
        {"429 du service de transcription",
         Mode::transcription,
         [](VoiceRig& r) { r.fake.push_error(Endpoint::transcriptions, 429, "quota", "5"); },
         {"❌ Transcription",
          "API transcription indisponible — Quota API dépassé, réessayez dans quelques secondes (429): quota"},
         std::nullopt,
         std::nullopt,
         std::nullopt},
        // The notice names the cause: a refused key, a service out of reach.
        {"clé refusée",
         Mode::transcription,
         [](VoiceRig& r) { r.fake.push_error(Endpoint::transcriptions, 401, "Unauthorized"); },
         {"❌ Transcription", "API transcription indisponible — Clé API Mistral invalide ou expirée (401)"},
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"service injoignable",
         Mode::transcription,
         [](VoiceRig& r) { r.env.set("ORBELO_MISTRAL_BASE_URL", "http://127.0.0.1:9"); },
         {"❌ Transcription", "API transcription indisponible — Connexion impossible: service injoignable"},
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"429 du modèle",
         Mode::translation,
         [](VoiceRig& r) { r.fake.push_error(Endpoint::chat, 429, "rate limited", "7"); },
         {"⚠️ Traduction", "API Mistral saturée, réessayez dans 7s"},
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"transcription vide",
         Mode::translation,
         [](VoiceRig& r) { r.fake.set_transcription_text(""); },
         {"❌ Traduction", "Vide"},
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"réponse vide du modèle",
         Mode::translation,
         [](VoiceRig& r) { r.fake.push_chat_text(""); },
         {"❌ Traduction", "Vide"},
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"clé absente",
         Mode::transcription,
         [](VoiceRig& r) { r.env.unset("MISTRAL_API_KEY"); },
         {"⚠️ Transcription", key_missing},
         std::nullopt,
         std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceRig rig;
        // Cases without preparation hold an empty std::function, and calling one would throw. The
        // setup runs before the handler exists, so changes to the environment or the fake are in
        // place from the start.
        if (c.setup) c.setup(rig);
        auto handler = make_handler(c.mode, rig);
        rig.dictate(*handler, 1.0);

        EXPECT_EQ(rig.shell->last(), std::optional<Notice>(c.last_notice));
        const auto pasted = rig.pasted();
        if (c.pasted) {
            // ASSERT rather than EXPECT, because indexing an empty vector would be undefined. A
            // failure here leaves the whole test, so later cases do not run.
            ASSERT_EQ(pasted.size(), 1u);
            EXPECT_EQ(pasted[0], *c.pasted);
        } else {
            EXPECT_TRUE(pasted.empty());
        }
        if (c.clipboard) {
            EXPECT_EQ(rig.clipboard.text(), *c.clipboard);
        }
        const auto entries = rig.history->entries();
        if (c.history) {
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].mode, handler->mode_name());
            EXPECT_EQ(entries[0].input_text, c.history->first);
            EXPECT_EQ(entries[0].output_text, c.history->second);
            EXPECT_TRUE(entries[0].success);
            // Written to the file too.
            History reread(rig.dir / "history.jsonl");
            EXPECT_EQ(reread.entries().size(), 1u);
        } else {
            EXPECT_TRUE(entries.empty());
        }
        // Exactly one worker per dictation, named after the mode. This holds for the failures too:
        // even a missing key is reported after the worker has been started, unlike the short takes
        // tested below.
        EXPECT_EQ(rig.worker_names, std::vector<std::string>{handler->mode_name()});
        expect_idle_and_clean(rig);
    }
}

TEST(VoiceModes, SendsModelVocabularyAndTranslationPrompt) {
    VoiceRig rig;
    rig.vocabulary = {"Orbelo", "Kadrel"};
    rig.fake.push_chat_text("Hello world");
    auto handler = make_handler(Mode::translation, rig);
    rig.dictate(*handler, 1.0);

    const auto forms = rig.fake.transcription_forms();
    ASSERT_EQ(forms.size(), 1u);
    EXPECT_EQ(forms[0].find("model")->second.content, "voxtral-mini-latest");
    EXPECT_EQ(forms[0].find("context_bias")->second.content, "Orbelo,Kadrel");
    // 1.0 s of fed sound plus 0.05 s of added silence gives 1.05 s. The tolerance absorbs
    // floating-point error in the duration.
    EXPECT_NEAR(get_audio_duration(forms[0].find("file")->second.content), 1.05, 1e-9);

    const Json body = rig.last_chat_body();
    ASSERT_EQ(body["messages"].size(), 2u);
    // The system prompt comes first and the bare transcript second, so the dictated words travel
    // as the user message and are not merged into the instructions.
    EXPECT_EQ(body["messages"][0]["content"], prompt("traduction_en"));
    EXPECT_EQ(body["messages"][1]["content"], "Bonjour le monde");
    // This notice is an intermediate one, already replaced by the final result, so the test
    // searches all notices instead of reading the last.
    EXPECT_TRUE(rig.shell->saw({"Traduction", "Traitement..."}));
}

// The recorder adds 0.05 s of silence: 0.2 s of sound is too short, 0.25 s is enough.
TEST(VoiceModes, ShortTakesAreRefusedBeforeAnyCall) {
    // With the added silence, 0.2 s makes a 0.25 s take, which is refused, and 0.25 s makes 0.30
    // s, which passes. Zero sound has its own notice instead of counting as a 0.05 s take. An
    // empty refusal means the dictation must succeed.
    struct Case {
        double seconds;
        std::optional<Notice> refusal;
    } cases[] = {
        {0.0, Notice{"⚠️ Transcription", "Pas d'audio"}},
        {0.2, Notice{"⚠️ Transcription", "Trop court"}},
        {0.25, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        VoiceRig rig;
        auto handler = make_handler(Mode::transcription, rig);
        rig.dictate(*handler, c.seconds);
        if (c.refusal) {
            EXPECT_EQ(rig.shell->last(), c.refusal);
            EXPECT_EQ(rig.stt_calls(), 0u);
            // The refusal comes before a worker is started, so a short take costs neither a thread
            // nor a request.
            EXPECT_TRUE(rig.worker_names.empty());
        } else {
            EXPECT_EQ(rig.shell->last(), (Notice{"✅ Transcription", "Collé!"}));
        }
        expect_idle_and_clean(rig);
    }
}

TEST(VoiceModes, CancelDuringTranscriptionEndsSilently) {
    VoiceRig rig;
    auto handler = make_handler(Mode::translation, rig);
    // The cancel arrives while the take is being transcribed.
    rig.shell->on_notice = [&](const Notice& n) {
        // Cancelling from inside the notice callback fixes the moment of the cancel: the worker
        // has begun its transcription step but has not reached the chat call. No timing or sleep
        // is involved.
        if (n.second == "Transcription...") rig.state.request_cancel();
    };
    rig.dictate(*handler, 1.0);

    // The transcription request still goes out; the flag takes effect after it, before the chat
    // call. The last notice therefore stays "Transcription...", with no error or success after it.
    EXPECT_EQ(rig.stt_calls(), 1u);
    EXPECT_EQ(rig.chat_calls(), 0u);
    EXPECT_TRUE(rig.pasted().empty());
    EXPECT_TRUE(rig.history->entries().empty());
    EXPECT_EQ(rig.shell->last(), (Notice{"Traduction", "Transcription..."}));
    expect_idle_and_clean(rig);
}

TEST(VoiceModes, GhostwriterSendsTheSelectionWhenThereIsOne) {
    // With a selection, the user message carries it under "Texte source:" and the transcript
    // follows as the instructions. Without one, the transcript is the whole message and a
    // different system prompt is used.
    struct Case {
        std::optional<std::string> selection;
        std::string user_message;
        const char* system_prompt;
    } cases[] = {
        {"Cher Paul, merci.", "Texte source:\nCher Paul, merci.\n\nInstructions: Bonjour le monde",
         "ghostwriter_with_context"},
        {std::nullopt, "Bonjour le monde", "ghostwriter_simple"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.system_prompt);
        VoiceRig rig;
        rig.select(c.selection);
        rig.fake.push_chat_text("Texte rédigé.");
        GhostwriterHandler handler(rig.services());
        handler.set_thread_func(rig.thread_func());
        // The presses are made by hand here instead of through dictate, so that the context can be
        // inspected between the first and the second.
        handler.on_hotkey();
        // The selection is taken at the first press and kept with the recording.
        EXPECT_EQ(rig.state.get_context(), c.selection);
        rig.feed(1.0);
        handler.on_hotkey();
        // The second press leaves the work to a worker, so the request body, paste and notices can
        // be read reliably only after this join.
        rig.join_workers();

        const Json body = rig.last_chat_body();
        ASSERT_EQ(body["messages"].size(), 2u);
        EXPECT_EQ(body["messages"][0]["content"], prompt(c.system_prompt));
        EXPECT_EQ(body["messages"][1]["content"], c.user_message);
        EXPECT_EQ(rig.pasted(), std::vector<std::string>{"Texte rédigé."});
        EXPECT_EQ(rig.shell->last(), (Notice{"✅ Assistant", "Collé!"}));
        expect_idle_and_clean(rig);
    }
}

TEST(VoiceModes, AnotherModeRecordingOrProcessingBlocksTheKey) {
    VoiceRig rig;
    auto dictation = make_handler(Mode::transcription, rig);
    auto translation = make_handler(Mode::translation, rig);
    dictation->on_hotkey();
    ASSERT_TRUE(rig.state.is_recording());
    translation->on_hotkey();  // ignored: the dictation keeps recording
    EXPECT_EQ(rig.state.get_current_mode(), std::optional<std::string>("transcription"));
    EXPECT_TRUE(rig.recorder.is_recording());
    // Ends the dictation by hand, since a second press would start processing the take. State and
    // recorder are reset separately, which leaves the next half with processing as its sole
    // obstacle.
    rig.state.set_recording(false);
    rig.recorder.stop();

    const StateToken busy = rig.state.acquire_processing();
    // Zero is the token of a failed acquire, so a nonzero value proves the slot is really held
    // before the key is pressed.
    ASSERT_NE(busy, 0u);
    translation->on_hotkey();
    EXPECT_EQ(rig.shell->last(), (Notice{"⚠️ Traduction", "Traitement en cours..."}));
    EXPECT_FALSE(rig.recorder.is_recording());
    rig.state.release_processing(busy);
}

TEST(VoiceModes, MicrophoneFailureFreesTheRecording) {
    VoiceRig rig;
    // The microphone fails at the first press, when the handler may already have claimed the
    // recording. The closing check makes sure that claim is given back, as otherwise later presses
    // would find the state busy.
    rig.mic.refuse = true;
    auto handler = make_handler(Mode::transcription, rig);
    handler->on_hotkey();
    EXPECT_EQ(rig.shell->last(), (Notice{"❌ Transcription", "Erreur micro"}));
    expect_idle_and_clean(rig);
}

TEST(VoiceModes, SignedInUsageRows) {
    {
        SCOPED_TRACE("traduction réussie");
        VoiceRig rig;
        auto account = rig.hosted();
        rig.fake.push_chat_text("Hello world", 12, 7);
        auto handler = make_handler(Mode::translation, rig);
        rig.dictate(*handler, 1.0);
        const auto rows = account->events();
        // A translation calls two services and leaves one usage row for each, in call order:
        // speech first, then the model.
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].metric_type, "stt_minutes");
        // 1.05 s / 60 is 0.0175 minutes, which is 0.02 to two decimals.
        EXPECT_DOUBLE_EQ(rows[0].value, 0.02);  // 1.05 s
        EXPECT_TRUE(rows[0].success);
        EXPECT_EQ(rows[0].model, std::optional<std::string>("voxtral-mini-latest"));
        EXPECT_EQ(rows[0].fields["mode"], "traduction");
        EXPECT_EQ(rows[1].metric_type, "llm_tokens");
        // The value is the sum of both token counts pushed to the fake, 12 + 7 = 19; the second of
        // them appears on its own as completion_tokens.
        EXPECT_DOUBLE_EQ(rows[1].value, 19);
        EXPECT_EQ(rows[1].model, std::optional<std::string>(LLMClient::MODEL));
        EXPECT_EQ(rows[1].fields["mode"], "traduction");
        EXPECT_EQ(rows[1].fields["completion_tokens"], 7);
    }
    {
        SCOPED_TRACE("transcription en échec");
        VoiceRig rig;
        auto account = rig.hosted();
        rig.fake.push_error(Endpoint::transcriptions, 503, "indisponible");
        auto handler = make_handler(Mode::transcription, rig);
        rig.dictate(*handler, 1.0);
        const auto rows = account->events();
        // A failed call still leaves a row, with zero minutes and the error in its fields, so
        // failures show up in the usage data without adding to the total.
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].metric_type, "stt_minutes");
        EXPECT_DOUBLE_EQ(rows[0].value, 0);
        EXPECT_FALSE(rows[0].success);
        EXPECT_EQ(rows[0].fields["error_type"], "http_status");
        EXPECT_TRUE(rows[0].fields["error"].is_string());
    }
}

TEST(SelectionModes, CorrectionOfTheSelection) {
    struct Case {
        std::optional<std::string> selection;
        Notice last_notice;
        std::optional<std::string> pasted;
    } cases[] = {
        {std::nullopt, {"⚠️ Correction", "Sélectionne du texte"}, std::nullopt},
        {"Il a manger.", {"✅ Correction", "Collé!"}, "Il a mangé."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last_notice.second);
        VoiceRig rig;
        rig.select(c.selection);
        // Queued for both cases. Without a selection it must stay unused, which the zero chat
        // calls below confirm.
        rig.fake.push_chat_text("Il a mangé.");
        CorrectionHandler handler(rig.services());
        // No thread function is set and nothing is joined: the checks follow the press directly,
        // so they rely on the correction being finished when on_hotkey returns.
        handler.on_hotkey();

        EXPECT_EQ(rig.shell->last(), c.last_notice);
        if (c.pasted) {
            EXPECT_EQ(rig.pasted(), std::vector<std::string>{*c.pasted});
            const Json body = rig.last_chat_body();
            EXPECT_EQ(body["messages"][0]["content"], prompt("correction_orthographe"));
            EXPECT_EQ(body["messages"][1]["content"], *c.selection);
            const auto entries = rig.history->entries();
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].mode, "correction");
            EXPECT_EQ(entries[0].input_text, *c.selection);
        } else {
            EXPECT_TRUE(rig.pasted().empty());
            EXPECT_EQ(rig.chat_calls(), 0u);
        }
        // The slot is free again.
        expect_idle_and_clean(rig);
        // Acquiring again proves the slot is free in practice, beyond what the reported state
        // says. The token is released at once to leave the state idle.
        const StateToken next = rig.state.acquire_processing();
        EXPECT_NE(next, 0u);
        rig.state.release_processing(next);
    }
}

TEST(SelectionModes, ErrorsAndBusyState) {
    {
        SCOPED_TRACE("erreur du modèle");
        VoiceRig rig;
        rig.select("texte");
        rig.fake.push_error(Endpoint::chat, 500, "panne");
        CorrectionHandler handler(rig.services());
        handler.on_hotkey();
        // A 500 from the model gives the plain "Erreur", without the status or the service's text,
        // and no history entry is written.
        EXPECT_EQ(rig.shell->last(), (Notice{"❌ Correction", "Erreur"}));
        EXPECT_TRUE(rig.history->entries().empty());
        expect_idle_and_clean(rig);
    }
    {
        SCOPED_TRACE("occupé");
        VoiceRig rig;
        rig.select("texte");
        const StateToken busy = rig.state.acquire_processing();
        CorrectionHandler handler(rig.services());
        handler.on_hotkey();
        // A busy correction key is ignored without a notice, whereas a voice key pressed during
        // processing warns with "Traitement en cours...".
        EXPECT_TRUE(rig.shell->notices().empty());
        // The ignored press must not release a slot it does not own: the token taken before it has
        // to remain the current one.
        EXPECT_TRUE(rig.state.is_processing_token_current(busy));
        rig.state.release_processing(busy);
    }
}

// A processing freed by Escape must not touch the recording that started after it.
TEST(FinishProcessing, StaleTokenLeavesTheNextRecordingAlone) {
    SessionState state;
    const StateToken old = state.acquire_processing();
    state.request_cancel();
    // Called without a token, this frees the slot while the old run still holds its token, which
    // is how that token becomes stale.
    state.release_processing();  // Escape
    const StateToken rec = state.acquire_recording("ghostwriter");
    ASSERT_NE(rec, 0u);
    state.set_context("sélection");
    // The old run ends late, after a new recording has begun. Its token no longer matches, so
    // cleaning up regardless would stop that recording and drop the selection saved with it.
    finish_processing(state, old);
    EXPECT_TRUE(state.is_recording());
    EXPECT_EQ(state.get_context(), std::optional<std::string>("sélection"));

    // With nothing newer, the freed run still clears the cancel flag.
    SessionState other;
    const StateToken t = other.acquire_processing();
    other.request_cancel();
    other.release_processing();
    finish_processing(other, t);
    EXPECT_FALSE(other.is_cancel_requested());
}

}  // namespace
}  // namespace orbelo
