// The history window and the rolling summary: which messages the model sees word for word,
// when the summary of the older ones is refreshed, what the summarizer reads, and the
// failures that fall back to the stored summary.
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "workspace/chat/history.hpp"

namespace orbelo::workspace::chat {
namespace {

using test::TempDir;

// Content is "m" plus the index, then `chars` times 'x': messages(2) gives "m0xxxxxxxxxx" from the
// user and "m1xxxxxxxxxx" from the assistant. Even indexes are always user messages, which the
// expected texts below rely on.
std::vector<ChatMessage> messages(std::size_t n, std::size_t chars = 10) {
    std::vector<ChatMessage> out;
    for (std::size_t i = 0; i < n; ++i)
        out.emplace_back(i % 2 ? Role::assistant : Role::user, "m" + std::to_string(i) + std::string(chars, 'x'));
    return out;
}

// Cuts each content at its first 'x', so "m4xxxxxxxxxx" becomes "m4". A content without 'x' comes
// back whole, because substr accepts npos as a length; "petit" and the 'y' strings are compared
// that way.
std::vector<std::string> contents(const std::vector<ChatMessage>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.content.substr(0, m.content.find('x')));
    return out;
}

TEST(HistoryWindow, NewestMessagesWithinTheBudget) {
    // These values fit characters / 4 + 1 in integer division: 0 gives 1, 3 gives 1, 4 gives 2.
    // Counting the 8 bytes of "éééé" would give 3.
    EXPECT_EQ(estimate_tokens(""), 1);
    EXPECT_EQ(estimate_tokens("abc"), 1);
    EXPECT_EQ(estimate_tokens("éééé"), 2);  // characters, not bytes

    // Only user and assistant messages with visible text are eligible. The last entry holds a
    // single no-break space, so a trim that knows only ASCII blanks would let it through.
    std::vector<ChatMessage> mixed{ChatMessage(Role::user, "a"),      ChatMessage(Role::assistant, "  \n"),
                                   ChatMessage(Role::tool, "t"),      ChatMessage(Role::system, "s"),
                                   ChatMessage(Role::assistant, "b"), ChatMessage(Role::user, "\u00a0")};
    EXPECT_EQ(contents(eligible_history(mixed)), (std::vector<std::string>{"a", "b"}));

    struct Case {
        const char* what;
        std::vector<ChatMessage> eligible;
        std::size_t window, overflow;
    };
    // Index 4 of 10 is the sixth from the end. Its 30000 characters are estimated at 7501 tokens,
    // so the window keeps m5 to m9 and the other five overflow.
    std::vector<ChatMessage> big_sixth = messages(10);
    big_sixth[4].content = std::string(30000, 'y');
    std::vector<ChatMessage> budget = messages(12, 3996);  // 1000 estimated tokens each
    budget[6].content = std::string(8000, 'y');            // 2001 estimated tokens: does not fit
    budget[5].content = "petit";                           // older and small: not taken instead
    // Four messages of 10002 characters make about 10004 tokens, more than the 7001 refused in the
    // last case (five of 1000, then 2001), and still all stay: the newest few are kept whatever
    // their size.
    const Case cases[] = {
        {"empty", {}, 0, 0},
        {"four huge messages all kept", messages(4, 10000), 4, 0},
        {"at most 20 messages", messages(25), 20, 5},
        {"a huge sixth from the end stops the walk", big_sixth, 5, 5},
        {"the walk stops at the first message that does not fit", budget, 5, 7},
    };
    for (const auto& c : cases) {
        auto w = history_window(c.eligible);
        EXPECT_EQ(w.window.size(), c.window) << c.what;
        EXPECT_EQ(w.overflow.size(), c.overflow) << c.what;
        // Overflow followed by window must give back the eligible list, so no message is lost,
        // doubled or moved at the boundary.
        std::vector<ChatMessage> both = w.overflow;
        both.insert(both.end(), w.window.begin(), w.window.end());
        EXPECT_EQ(contents(both), contents(c.eligible)) << c.what;
    }
}

// A model that records each call and answers with pieces of text and one usage item.
struct FakeModel {
    std::vector<std::vector<LLMMessage>> calls;
    std::vector<LLMProvider::StreamOptions> options;
    std::vector<Json> usage;
    // The blanks around the text are there to show that the stored and returned summary is
    // trimmed.
    std::string reply = "  Résumé court. ";
    bool fails = false;

    // The callbacks capture `this`, so the model must outlive the returned deps. `reply` and
    // `fails` are read at each call, which lets a test change them between two turns.
    SummaryDeps deps() {
        SummaryDeps d;
        d.stream = [this](const std::vector<LLMMessage>& m, const LLMProvider::StreamOptions& o,
                          const StreamSink& sink) -> Status {
            // Recorded before the failure check, so a failed attempt counts as a call too.
            calls.push_back(m);
            options.push_back(o);
            if (fails) return fail(ErrorKind::network, "LLM injoignable");
            // The cut is in bytes: for "  Résumé court. " it falls inside the two-byte 'é', so the
            // reader must join the pieces before treating them as text. The min keeps substr in
            // range for a reply shorter than 4, such as "   ".
            const std::size_t cut = std::min<std::size_t>(4, reply.size());
            sink(Json{{"type", "text"}, {"delta", reply.substr(0, cut)}});
            sink(Json{{"type", "text"}, {"delta", reply.substr(cut)}});
            sink(Json{{"type", "usage"}, {"prompt_tokens", 40}, {"completion_tokens", 8}, {"model", "m"}});
            sink(Json{{"type", "done"}});
            return {};
        };
        d.usage = [this](const Json& u) { usage.push_back(u); };
        d.now = [] { return std::string("2026-01-02T03:04:05.000000+00:00"); };
        return d;
    }
    std::string last_user_message() const { return calls.back().at(1)["content"]; }
};

class SummaryTest : public ::testing::Test {
protected:
    // The foreign key "autre" is there so that a test can check that saving a summary leaves the
    // rest of the context alone.
    void SetUp() override {
        auto c = store.create_conversation("Longue", Json{{"autre", 1}});
        ASSERT_TRUE(c);
        id = c->id;
    }
    // Gives a default summary, with covers_count 0, when the conversation or its summary key is
    // absent.
    ContextSummary stored() {
        auto c = store.get_conversation(id);
        if (!c || !c->agent_context.contains(CONTEXT_SUMMARY_KEY)) return {};
        return ContextSummary::from_json(c->agent_context[CONTEXT_SUMMARY_KEY]);
    }
    TempDir dir;
    // Must stay declared after `dir`, whose path it is built from.
    LocalChatStore store{dir / "chat"};
    std::string id;
    FakeModel model;
};

TEST_F(SummaryTest, FirstOverflowSummarisedAtOnceThenReusedUntilEnoughIsUncovered) {
    auto all = messages(25);
    auto w = history_window(all);
    ASSERT_EQ(w.overflow.size(), 5u);
    EXPECT_EQ(resolve_context_summary(store, id, w.overflow, model.deps()), "Résumé court.");
    ASSERT_EQ(model.calls.size(), 1u);
    EXPECT_EQ(model.calls[0][0]["content"], SUMMARY_SYSTEM_PROMPT);
    // rfind with position 0 matches only at the start, so this is a prefix test; "(aucun)" stands
    // for the missing earlier summary.
    EXPECT_EQ(model.last_user_message().rfind("RÉSUMÉ PRÉCÉDENT :\n(aucun)\n\nNOUVEAUX ÉCHANGES :\nuser: m0", 0), 0u);
    EXPECT_EQ(model.options[0].model, "mistral-small-2603");
    EXPECT_EQ(model.options[0].reasoning_effort, "none");
    EXPECT_TRUE(model.options[0].tools.empty());
    ASSERT_EQ(model.usage.size(), 1u);
    EXPECT_EQ(model.usage[0]["prompt_tokens"], 40);
    ContextSummary s = stored();
    EXPECT_EQ(s.text, "Résumé court.");
    EXPECT_EQ(s.covers_count, 5);
    EXPECT_EQ(s.updated_at, "2026-01-02T03:04:05.000000+00:00");
    EXPECT_EQ(store.get_conversation(id)->agent_context["autre"], 1);

    // Two more short messages: overflow 7, 2 uncovered under the trigger: no call.
    all = messages(27);
    w = history_window(all);
    ASSERT_EQ(w.overflow.size(), 7u);
    EXPECT_EQ(resolve_context_summary(store, id, w.overflow, model.deps()), "Résumé court.");
    EXPECT_EQ(model.calls.size(), 1u);
    // Unchanged, so m5 and m6 still count as uncovered and add up with what overflows later.
    EXPECT_EQ(stored().covers_count, 5);

    // Enough new older material: refreshed from the previous text and the uncovered only.
    std::vector<ChatMessage> overflow = w.overflow;
    // 6000 characters are estimated at 1501 tokens; together with m5 and m6 that passes the
    // trigger which the two short messages alone did not reach.
    overflow.emplace_back(Role::user, std::string(6000, 'z'));
    model.reply = "Résumé fusionné";
    EXPECT_EQ(resolve_context_summary(store, id, overflow, model.deps()), "Résumé fusionné");
    ASSERT_EQ(model.calls.size(), 2u);
    const std::string input = model.last_user_message();
    EXPECT_EQ(input.rfind("RÉSUMÉ PRÉCÉDENT :\nRésumé court.\n\nNOUVEAUX ÉCHANGES :\nassistant: m5", 0), 0u) << input;
    // m0 to m4 are already in the previous summary and are not sent again.
    EXPECT_EQ(input.find("m4"), std::string::npos);
    const std::string cut = "\nuser: " + std::string(1500, 'z');  // cut at 1500 characters
    // Comparing the very end of the input also shows that nothing, such as an ellipsis, follows
    // the cut.
    EXPECT_EQ(input.substr(input.size() - cut.size()), cut);
    // The long message counts as covered although only its first 1500 characters were read.
    EXPECT_EQ(stored().covers_count, 8);
    // Nothing uncovered: the stored text, no call.
    EXPECT_EQ(resolve_context_summary(store, id, overflow, model.deps()), "Résumé fusionné");
    EXPECT_EQ(model.calls.size(), 2u);
}

// Of m0 to m44 the model reads the last forty, m5 to m44. The count still goes to 45, otherwise
// the five skipped messages would stay uncovered. The 'x' in "m4x" keeps the search from matching
// m40 to m44.
TEST_F(SummaryTest, OnlyTheLastFortyUncoveredAreReadButAllAreCovered) {
    auto overflow = messages(45);
    ASSERT_TRUE(resolve_context_summary(store, id, overflow, model.deps()));
    const std::string input = model.last_user_message();
    EXPECT_EQ(input.find("user: m4x"), std::string::npos);
    EXPECT_NE(input.find("assistant: m5x"), std::string::npos);
    EXPECT_EQ(stored().covers_count, 45);
}

TEST_F(SummaryTest, ToolCallsOfAnAssistantMessageAreShownBelowIt) {
    // The second call has no result_snippet and leaves its place empty after the dash; the third
    // entry is no object and is passed over.
    ChatMessage answer(Role::assistant, "J'ai regardé.",
                       Json{{"tool_calls",
                             {{{"name", "agent_mail"}, {"ok", true}, {"result_snippet", "3 mails"}},
                              {{"name", "script_p"}, {"ok", false}},
                              "pas un objet"}}});
    // Tool calls are shown for assistant messages only, so this one must leave no trace in the
    // input.
    ChatMessage question(Role::user, "Et alors ?", Json{{"tool_calls", {{{"name", "ignoré"}}}}});
    EXPECT_EQ(summary_input("", {question, answer}),
              "RÉSUMÉ PRÉCÉDENT :\n(aucun)\n\nNOUVEAUX ÉCHANGES :\nuser: Et alors ?\nassistant: J'ai regardé.\n"
              "  [outils : agent_mail (ok) — 3 mails]\n  [outils : script_p (échec) — ]");
}

TEST_F(SummaryTest, FailuresFallBackToTheStoredSummary) {
    auto overflow = messages(5);
    model.fails = true;
    EXPECT_FALSE(resolve_context_summary(store, id, overflow, model.deps()));  // nothing stored yet
    EXPECT_EQ(stored().covers_count, 0);

    model.fails = false;
    ASSERT_EQ(resolve_context_summary(store, id, overflow, model.deps()), "Résumé court.");
    // 7000 characters, about 1751 tokens, are enough to ask for a refresh, so the model is really
    // called and fails.
    overflow.emplace_back(Role::user, std::string(7000, 'q'));
    model.fails = true;
    EXPECT_EQ(resolve_context_summary(store, id, overflow, model.deps()), "Résumé court.");
    EXPECT_EQ(stored().covers_count, 5);  // unchanged: the next turn tries again

    // The conversation deleted meanwhile: the write fails, the text read before is given.
    model.fails = false;
    ASSERT_TRUE(store.delete_conversation(id));
    EXPECT_FALSE(resolve_context_summary(store, id, overflow, model.deps()));

    // An empty summary is stored, gives no text worth a block, and is redone next time.
    auto again = store.create_conversation("Vide");
    ASSERT_TRUE(again);
    model.reply = "   ";
    // Equal to "" means that a text is present but empty, unlike the failure above, which gives
    // none.
    EXPECT_EQ(resolve_context_summary(store, again->id, messages(3), model.deps()), "");
    const std::size_t calls = model.calls.size();
    // One short uncovered message would not reach the trigger; the call is made because an empty
    // stored text does not count as a summary to reuse.
    EXPECT_EQ(resolve_context_summary(store, again->id, messages(4), model.deps()), "");
    EXPECT_EQ(model.calls.size(), calls + 1);
}

}  // namespace
}  // namespace orbelo::workspace::chat
