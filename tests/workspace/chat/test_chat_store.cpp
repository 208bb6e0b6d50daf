// The chat's records and their framing on the wire, the local store on a private folder
// (listing, messages, ids that name nothing, an index rebuilt from the conversation files,
// writes that fail), the hosted store against the fake hosted backend, and the feature flag.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "fakes/fake_supabase.hpp"
#include "support/deep_json.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "workspace/chat/chat_store.hpp"

namespace orbelo::workspace::chat {
namespace {

using test::TempDir;

// Keeps the order of the list, so the comparisons below check the sorting as well as the content.
std::vector<std::string> titles(const std::vector<ChatConversation>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.title);
    return out;
}

// Makes the next atomic write of `file` by this thread fail: a folder stands where its
// temporary file goes (root writes through permissions, not through this).
struct BlockedWrite {
    // The child "x" makes the folder non-empty, so a plain remove of a leftover temporary file
    // would fail on it too. The path is worked out for the current thread: build this object on
    // the thread that will write.
    explicit BlockedWrite(const fs::path& file) : tmp(atomic_temp_path(file)) { fs::create_directories(tmp / "x"); }
    ~BlockedWrite() {
        // The error_code overload keeps the destructor from throwing. Once the folder is gone,
        // writes of `file` work again.
        std::error_code ec;
        fs::remove_all(tmp, ec);
    }
    fs::path tmp;
};

TEST(ChatRecords, KeyOrderDefaultsAndFramingByteForByte) {
    ChatConversation c;
    c.id = "c1";
    c.title = "Été";
    std::vector<std::string> keys;
    // Held in a variable because items() only refers to its object: looping over
    // c.to_json().items() directly could leave the loop reading a destroyed temporary.
    const Json conversation = c.to_json();
    for (const auto& [k, v] : conversation.items()) keys.push_back(k);
    // The order itself is checked: keys come out as they were inserted, not sorted by name.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "user_id", "agent_context", "project_id", "created_at",
                                              "updated_at", "archived"}));
    keys.clear();
    const Json message = ChatMessage(Role::user, "x").to_json();
    for (const auto& [k, v] : message.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"role", "content", "metadata", "id", "created_at"}));

    // The id is the one field a conversation cannot do without; a missing title, a null context or
    // a missing archived flag get defaults.
    EXPECT_FALSE(ChatConversation::from_json(Json{{"title", "sans id"}}));
    auto read = ChatConversation::from_json(Json{{"id", "c2"}, {"agent_context", nullptr}});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->title, "");
    EXPECT_EQ(read->agent_context, Json::object());
    EXPECT_FALSE(read->archived);
    // A missing role reads as assistant, and null metadata becomes an empty object, so callers can
    // look keys up without a null check.
    const ChatMessage bare = ChatMessage::from_json(Json{{"content", "bonjour"}, {"metadata", nullptr}});
    EXPECT_EQ(bare.role, Role::assistant);
    EXPECT_EQ(bare.metadata, Json::object());
    // A count below zero is raised to 0 and a fraction is cut, not rounded: -3 gives 0 and 7.9
    // gives 7.
    EXPECT_EQ(ContextSummary::from_json(Json{{"text", "r"}, {"covers_count", -3}}).covers_count, 0);
    EXPECT_EQ(ContextSummary::from_json(Json{{"covers_count", 7.9}}).covers_count, 7);

    struct Case {
        StreamEvent event;
        std::string frame;
    };
    const Case cases[] = {
        {done_event(std::nullopt), "data: {\"type\": \"done\", \"message_id\": null}\n\n"},
        {done_event(std::string("m-1")), "data: {\"type\": \"done\", \"message_id\": \"m-1\"}\n\n"},
        {text_event("Été \"x\"\n😀\t\\ \x01 \x7f \u2028"),
         "data: {\"type\": \"text\", \"delta\": \"Été \\\"x\\\"\\n😀\\t\\\\ \\u0001 \x7f \u2028\"}\n\n"},
        {{event::TOOL,
          Json{{"name", "agent_x"},
               {"label", "x"},
               {"status", "running"},
               {"arguments", {{"a", {1, 2.5, true, nullptr}}, {"b", Json::object()}, {"c", Json::array()}}},
               {"call_id", ""}}},
         "data: {\"type\": \"tool\", \"name\": \"agent_x\", \"label\": \"x\", \"status\": \"running\", \"arguments\": "
         "{\"a\": [1, 2.5, true, null], \"b\": {}, \"c\": []}, \"call_id\": \"\"}\n\n"},
        {{event::USAGE, Json{{"prompt_tokens", 12}, {"completion_tokens", 0}, {"model", "mistral-small-2603"}}},
         "data: {\"type\": \"usage\", \"prompt_tokens\": 12, \"completion_tokens\": 0, \"model\": "
         "\"mistral-small-2603\"}\n\n"},
        {{event::ARTIFACT_END, Json{{"id", nullptr}, {"title", "Lettre à Zoé"}, {"atype", "html"}}},
         "data: {\"type\": \"artifact_end\", \"id\": null, \"title\": \"Lettre à Zoé\", \"atype\": \"html\"}\n\n"},
        {{event::PROGRESS, Json{{"pct", 0.25}, {"neg", -3}}},
         "data: {\"type\": \"progress\", \"pct\": 0.25, \"neg\": -3}\n\n"},
        // The event's own type wins over a "type" key of its data; invalid UTF-8 is replaced.
        {{event::ERROR, Json{{"type", "text"}, {"message", std::string("caf\xC3")}}},
         "data: {\"type\": \"error\", \"message\": \"caf\xEF\xBF\xBD\"}\n\n"},
        {{event::TITLE, Json::object()}, "data: {\"type\": \"title\"}\n\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.event.frame(), c.frame);
    // The whole name must match: "artifact" alone is only the start of known types and is refused.
    EXPECT_TRUE(is_stream_event_type("artifact_delta"));
    EXPECT_FALSE(is_stream_event_type("artifact"));
}

class LocalChatStoreTest : public ::testing::Test {
protected:
    TempDir dir;
    // A subfolder that the fixture does not create, so a test can see when the store makes it.
    fs::path folder = dir / "chat";
    LocalChatStore store{folder};
};

TEST_F(LocalChatStoreTest, ConversationsListedNewestFirstWithArchivedLeftOut) {
    // Reading from a folder that does not exist is an empty list, not an error.
    EXPECT_TRUE(store.list_conversations().empty());
    EXPECT_FALSE(fs::exists(folder));  // created on the first write only

    auto first = store.create_conversation("Premier", Json{{"k", 1}});
    ASSERT_TRUE(first) << first.error().message;
    // Local conversations belong to no user; the hosted store fills this field.
    EXPECT_FALSE(first->user_id);
    EXPECT_EQ(first->created_at, first->updated_at);
    EXPECT_EQ(first->agent_context, (Json{{"k", 1}}));
    EXPECT_TRUE(fs::exists(folder / (first->id + ".json")));
    auto second = store.create_conversation("Second");
    ASSERT_TRUE(second);
    EXPECT_EQ(titles(store.list_conversations()), (std::vector<std::string>{"Second", "Premier"}));

    ASSERT_TRUE(store.rename_conversation(first->id, "Premier renommé"));
    // Renaming counts as a change and moves the conversation to the top. Setting the project and
    // archiving do too, which is why "Second" leads the list with archived ones below.
    EXPECT_EQ(titles(store.list_conversations()), (std::vector<std::string>{"Premier renommé", "Second"}));
    ASSERT_TRUE(store.set_project(second->id, std::string("p1")));
    EXPECT_EQ(store.get_conversation(second->id)->project_id, "p1");
    ASSERT_TRUE(store.set_project(second->id, std::nullopt));
    EXPECT_FALSE(store.get_conversation(second->id)->project_id);
    ASSERT_TRUE(store.archive_conversation(second->id));
    EXPECT_EQ(titles(store.list_conversations()), (std::vector<std::string>{"Premier renommé"}));
    EXPECT_EQ(titles(store.list_conversations(50, 0, true)), (std::vector<std::string>{"Second", "Premier renommé"}));
    // Limit 1 and offset 1 apply after sorting and filtering: "Second" is skipped and one title is
    // left. An offset past the end gives an empty page.
    EXPECT_EQ(titles(store.list_conversations(1, 1, true)), (std::vector<std::string>{"Premier renommé"}));
    EXPECT_TRUE(store.list_conversations(50, 5, true).empty());

    // With "Premier renommé" this makes 56 visible conversations, so the default page of 50 is
    // full; the archived "Second" brings the total to 57.
    for (int i = 0; i < 55; ++i) ASSERT_TRUE(store.create_conversation("n" + std::to_string(i)));
    const auto page = store.list_conversations();
    ASSERT_EQ(page.size(), 50u);
    EXPECT_EQ(page.front().title, "n54");

    // A new store object on the same folder sees the same data (nothing cached).
    EXPECT_EQ(LocalChatStore(folder).list_conversations(100, 0, true).size(), 57u);
}

TEST_F(LocalChatStoreTest, MessagesStoredInOrderAndUnknownConversationsRefused) {
    auto c = store.create_conversation("Messages");
    ASSERT_TRUE(c);
    auto m1 = store.add_message(c->id, ChatMessage(Role::user, "Bonjour", Json{{"images", 2}}));
    ASSERT_TRUE(m1) << m1.error().message;
    // The store fills in the id and the time when the caller gives none; an id already set, like
    // "fixe" below, is kept.
    EXPECT_TRUE(m1->id && m1->created_at);
    ChatMessage given(Role::assistant, "Salut");
    given.id = "fixe";
    auto m2 = store.add_message(c->id, given);
    ASSERT_TRUE(m2);
    EXPECT_EQ(m2->id, "fixe");
    const auto messages = store.get_messages(c->id);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].content, "Bonjour");
    EXPECT_EQ(messages[0].metadata, (Json{{"images", 2}}));
    EXPECT_EQ(messages[1].role, Role::assistant);
    // Both are timestamps written the same way, so comparing them as text compares the times.
    // Adding a message must not leave the conversation looking older than that message.
    EXPECT_GE(*store.get_conversation(c->id)->updated_at, *m2->created_at);

    // Adding to an unknown id is refused and must not create a conversation file as a side effect.
    auto missing = store.add_message("inconnue", ChatMessage(Role::user, "x"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
    EXPECT_EQ(missing.error().message, "Conversation introuvable: inconnue");
    EXPECT_FALSE(fs::exists(folder / "inconnue.json"));
    EXPECT_FALSE(store.update_agent_context("inconnue", Json{{"a", 1}}));

    // The context is merged key by key.
    ASSERT_TRUE(store.update_agent_context(c->id, Json{{"autre", true}}));
    // This second update names only the summary key, and "autre" from the first must survive it.
    // The summary code depends on this to save its text without reading the whole context first.
    ASSERT_TRUE(store.update_agent_context(c->id, Json{{CONTEXT_SUMMARY_KEY, {{"text", "r"}}}}));
    EXPECT_EQ(store.get_conversation(c->id)->agent_context,
              (Json{{"autre", true}, {CONTEXT_SUMMARY_KEY, {{"text", "r"}}}}));

    // A record written without a role reads as an assistant message with empty metadata.
    write_file_atomic(folder / "main.json",
                      R"({"conversation": {"id": "main", "title": "À la main"}, "messages": [{"content": "x"}, 3]})");
    // The file was put in the folder without going through the store, so messages are found by
    // file name and not through the index. The entry 3 is no object and is skipped, leaving one
    // message out of two.
    const auto hand = store.get_messages("main");
    ASSERT_EQ(hand.size(), 1u);
    EXPECT_EQ(hand[0].role, Role::assistant);
    EXPECT_EQ(hand[0].metadata, Json::object());
}

TEST_F(LocalChatStoreTest, IdsThatAreNoPlainFileNameNameNothing) {
    ASSERT_TRUE(store.create_conversation("Gardée"));
    write_file_atomic(dir / "dehors.json", R"({"conversation": {"id": "../dehors"}, "messages": []})");
    // "../dehors" points to a file that exists and carries the same id, so only a check of the id
    // itself can refuse it. "index" would otherwise reach the index file as if it were a
    // conversation. The backslash is refused even where it is a legal character in file names.
    for (const std::string id : {"", ".", "..", "../dehors", "a/b", "a\\b", "index"}) {
        EXPECT_FALSE(store.get_conversation(id)) << id;
        EXPECT_TRUE(store.get_messages(id).empty()) << id;
        EXPECT_FALSE(store.rename_conversation(id, "x")) << id;
        EXPECT_FALSE(store.archive_conversation(id)) << id;
        EXPECT_FALSE(store.set_project(id, std::string("p"))) << id;
        EXPECT_FALSE(store.delete_conversation(id)) << id;
        EXPECT_FALSE(store.add_message(id, ChatMessage(Role::user, "x"))) << id;
        EXPECT_FALSE(store.update_agent_context(id, Json::object())) << id;
    }
    EXPECT_TRUE(fs::exists(dir / "dehors.json"));
    // The loop also asked to delete "index"; the index file must still be there and still list the
    // one real conversation.
    EXPECT_TRUE(fs::exists(folder / CHAT_INDEX_FILE));
    EXPECT_EQ(titles(store.list_conversations()), (std::vector<std::string>{"Gardée"}));
}

TEST_F(LocalChatStoreTest, DeletingRemovesTheFileAndTheIndexEntry) {
    auto a = store.create_conversation("A");
    auto b = store.create_conversation("B");
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(store.delete_conversation(a->id));
    EXPECT_FALSE(fs::exists(folder / (a->id + ".json")));
    // The second call finds neither file nor entry and returns false; success means that something
    // was removed.
    EXPECT_FALSE(store.delete_conversation(a->id));
    EXPECT_FALSE(store.delete_conversation("jamais-vue"));
    // File already gone, entry still listed: the entry goes and the call says so.
    fs::remove(folder / (b->id + ".json"));
    // The listing comes from the index, so a conversation whose file vanished stays visible until
    // its entry is removed.
    EXPECT_EQ(titles(store.list_conversations()), (std::vector<std::string>{"B"}));
    EXPECT_TRUE(store.delete_conversation(b->id));
    EXPECT_TRUE(store.list_conversations().empty());
}

TEST_F(LocalChatStoreTest, UnreadableIndexIsRebuiltFromTheConversationFiles) {
    auto a = store.create_conversation("A");
    auto b = store.create_conversation("B");
    ASSERT_TRUE(a && b);
    // This makes A newer than B. The expected order then differs from the order of creation, so a
    // rebuild has to take the dates from the conversation files.
    ASSERT_TRUE(store.add_message(a->id, ChatMessage(Role::user, "le plus récent")));
    const fs::path index = folder / CHAT_INDEX_FILE;

    // Four kinds of damage: JSON cut short, a wrong top-level type, a "conversations" that is no
    // array, and an empty file. The last three matter because checking only for a parse error
    // would miss some of them.
    for (const std::string damaged : {"{\"conversations\": [", "[]", "{\"conversations\": 3}", ""}) {
        write_file_atomic(index, damaged);
        EXPECT_EQ(titles(store.list_conversations()), (std::vector<std::string>{"A", "B"})) << damaged;
        // Read straight from disk: the listing has already written the repaired index when it
        // returns, so the next load need not rebuild it.
        auto rewritten = parse_json(read_file(index).value_or(""));
        ASSERT_TRUE(rewritten) << damaged;
        EXPECT_EQ((*rewritten)["conversations"].size(), 2u);
    }
    // A missing index is treated like a damaged one.
    fs::remove(index);
    EXPECT_EQ(titles(store.list_conversations()), (std::vector<std::string>{"A", "B"}));

    // A change made while the index is damaged keeps every other conversation listed.
    write_file_atomic(index, "pas du json");
    // The rebuild must come before the new entry is added. Starting from an empty index instead
    // would save a valid file that lists only C, and A and B would disappear from view.
    auto c = store.create_conversation("C");
    ASSERT_TRUE(c);
    EXPECT_EQ(titles(store.list_conversations()), (std::vector<std::string>{"C", "A", "B"}));
}

TEST_F(LocalChatStoreTest, DeepValuesAcceptedOnceStayReadableAndDeeperFilesReadAsAbsent) {
    auto c = store.create_conversation("Profonde");
    ASSERT_TRUE(c);
    // Tool arguments as deep as a model answer may be, a few levels down in the file.
    auto arguments = parse_json(test::nested_arrays(MAX_JSON_DEPTH - 1));
    // The value is within the bound on its own, but the record puts it under messages, metadata
    // and tool_calls, so the file nests deeper than MAX_JSON_DEPTH. Reading a conversation file
    // therefore needs a looser bound than parsing a single answer.
    ASSERT_TRUE(arguments);
    ASSERT_TRUE(store.add_message(
        c->id, ChatMessage(Role::assistant, "fait", Json{{"tool_calls", Json::array({{{"arguments", *arguments}}})}})));
    // Adding a second message reads the file back with the deep value in it and writes it again.
    // If reading were as strict as parse_json, the conversation would become unusable after the
    // first message.
    ASSERT_TRUE(store.add_message(c->id, ChatMessage(Role::user, "merci")));
    auto read = store.get_messages(c->id);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].metadata["tool_calls"][0]["arguments"], *arguments);
    ASSERT_TRUE(store.get_conversation(c->id));

    // Files nested past any bound: absent, never a crash, and the store goes on. The index's
    // save still pending from the writes above goes out first, or it would replace ours.
    store.flush_index();
    const fs::path file = folder / (c->id + ".json");
    // Conversation file and index are replaced together, so the rebuild has no readable source
    // either and the list is empty. With only the index damaged, the entry would come back from
    // the file.
    for (const auto& deep : test::deep_json_cases()) {
        write_file_atomic(file, deep.text);
        write_file_atomic(folder / CHAT_INDEX_FILE, deep.text);
        EXPECT_FALSE(store.get_conversation(c->id)) << deep.name;
        EXPECT_TRUE(store.get_messages(c->id).empty()) << deep.name;
        EXPECT_FALSE(store.add_message(c->id, ChatMessage(Role::user, "x"))) << deep.name;
        EXPECT_TRUE(store.list_conversations().empty()) << deep.name;
    }
    // Creating still works beside the unreadable file, and the new index lists only what can be
    // read.
    auto next = store.create_conversation("Suivante");
    ASSERT_TRUE(next);
    EXPECT_EQ(titles(store.list_conversations()), (std::vector<std::string>{"Suivante"}));
}

TEST_F(LocalChatStoreTest, WritesThatFailAreErrorsAndLeaveTheFilesWhole) {
    auto c = store.create_conversation("Intacte");
    ASSERT_TRUE(c);
    ASSERT_TRUE(store.add_message(c->id, ChatMessage(Role::user, "premier")));
    const fs::path file = folder / (c->id + ".json");
    // Kept as raw bytes, so the comparison after the failed writes would notice even a rewrite
    // with equal content but another layout.
    const std::string before = read_file(file).value_or("");
    {
        // The inner braces limit the block: the folder is removed at their end.
        BlockedWrite blocked(file);
        auto lost = store.add_message(c->id, ChatMessage(Role::assistant, "jamais écrit"));
        ASSERT_FALSE(lost);
        // The kind is io and not not_found, so a caller can tell a failed save from an unknown
        // conversation.
        EXPECT_EQ(lost.error().kind, ErrorKind::io);
        EXPECT_FALSE(store.update_agent_context(c->id, Json{{"a", 1}}));
        EXPECT_FALSE(store.rename_conversation(c->id, "autre"));
    }
    // A write goes to the temporary file first and replaces the real one only when complete, so a
    // failure before that step leaves the old content untouched.
    EXPECT_EQ(read_file(file).value_or(""), before);
    ASSERT_EQ(store.get_messages(c->id).size(), 1u);

    // A file where the folder should be: nothing can be created.
    write_file_atomic(dir / "plein", "x");
    // "plein" is a regular file, so no folder can be made below it, whatever the permissions.
    // Building the store does not report this; the first write does.
    LocalChatStore blocked(dir / "plein" / "chat");
    auto none = blocked.create_conversation("x");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, ErrorKind::io);
}

// Each add reads the whole file, appends and writes it back. Two adds that overlap on one
// conversation would lose a message, and since every thread has its own store object, the lock has
// to be shared by the process rather than held in the object.
TEST_F(LocalChatStoreTest, StoresOfOneProcessTakeTurns) {
    auto c = store.create_conversation("Concurrence");
    ASSERT_TRUE(c);
    std::vector<std::thread> threads;
    // `t` is captured by value because the loop changes it while the threads run; the rest
    // outlives them thanks to the joins below.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            LocalChatStore own(folder);  // a new object per request, as the routes make them
            for (int i = 0; i < 10; ++i)
                ASSERT_TRUE(own.add_message(c->id, ChatMessage(Role::user, std::to_string(t * 10 + i))));
        });
    for (auto& th : threads) th.join();
    // Four threads with ten messages each. A lost update shows here as a smaller count even when
    // every add reported success.
    EXPECT_EQ(store.get_messages(c->id).size(), 40u);
}

// The index entry of `id` in index.json as it stands on disk.
Json index_entry_on_disk(const fs::path& folder, const std::string& id) {
    // Reads the file without the store, since a listing could also show changes that are not saved
    // yet.
    auto index = parse_json(read_file(folder / CHAT_INDEX_FILE).value_or(""));
    // A null result covers both an unreadable index and an id that it does not list.
    if (!index || !index->is_object()) return nullptr;
    for (const auto& e : (*index)["conversations"])
        if (e.value("id", "") == id) return e;
    return nullptr;
}

TEST_F(LocalChatStoreTest, ChangesReachTheIndexSoonAndAnIndexSavedBeforeThemIsMendedAtLoad) {
    auto a = store.create_conversation("A");
    auto b = store.create_conversation("B");
    ASSERT_TRUE(a && b);
    // Creations are in the index when the call returns.
    EXPECT_EQ(index_entry_on_disk(folder, b->id).value("title", ""), "B");
    const fs::path index = folder / CHAT_INDEX_FILE;
    // The old index with the titles A and B, taken with its times before any change, is put back
    // below to imitate a stop before the save.
    const std::string saved_before = read_file(index).value_or("");
    struct stat before {};
    ASSERT_EQ(::stat(index.c_str(), &before), 0);

    ASSERT_TRUE(store.add_message(a->id, ChatMessage(Role::user, "nouveau")));
    ASSERT_TRUE(store.rename_conversation(b->id, "B renommée"));
    // A second store object sees both changes at once, even if the index file has not caught up. B
    // was renamed last and comes first.
    EXPECT_EQ(titles(LocalChatStore(folder).list_conversations()), (std::vector<std::string>{"B renommée", "A"}));
    // Other changes reach the file by themselves shortly after.
    orbelo::test::wait_until([&] { return index_entry_on_disk(folder, b->id).value("title", "") == "B renommée"; },
                             std::chrono::seconds(30));
    EXPECT_EQ(index_entry_on_disk(folder, b->id).value("title", ""), "B renommée");
    ASSERT_TRUE(store.rename_conversation(a->id, "A renommée"));
    // flush_index saves the pending changes before it returns, so no waiting is needed here.
    store.flush_index();
    EXPECT_EQ(index_entry_on_disk(folder, a->id).value("title", ""), "A renommée");

    // The program stopped before saving: the index on disk is the one saved before the
    // changes. The conversation files, newer than it, bring them back at the next load.
    ASSERT_TRUE(write_file_atomic(index, saved_before));
    // The old times must be put back too. Writing the file gives it a fresh modification time, and
    // an index that looks newer than the conversation files would pass for current and keep the
    // titles A and B.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, index.c_str(), times, 0), 0);
    // Titles and order come from the newer conversation files: A was renamed last, so it leads.
    EXPECT_EQ(titles(LocalChatStore(folder).list_conversations()),
              (std::vector<std::string>{"A renommée", "B renommée"}));
    // Mending the index only reads the conversation files; the message stays in place.
    EXPECT_EQ(store.get_messages(a->id).size(), 1u);

    // A conversation file that the index never listed (a stop between the two writes).
    write_file_atomic(
        folder / "seule.json",
        R"({"conversation": {"id": "seule", "title": "Seule", "updated_at": "2999-01-01T00:00:00+00:00"}, "messages": []})");
    // The stale index is put back once more, with its old times, because the load above may have
    // saved a mended one. The date in 2999 puts "Seule" first, so its place in the list is
    // certain.
    ASSERT_TRUE(write_file_atomic(index, saved_before));
    ASSERT_EQ(::utimensat(AT_FDCWD, index.c_str(), times, 0), 0);
    EXPECT_EQ(titles(store.list_conversations()), (std::vector<std::string>{"Seule", "A renommée", "B renommée"}));
}

// Each thread writes its own conversation file, but all of them change the one index. Losing an
// index update would leave an old title in it, even with every file correct.
TEST_F(LocalChatStoreTest, TurnsOfDifferentConversationsAllKept) {
    std::vector<std::string> ids;
    for (int i = 0; i < 6; ++i) ids.push_back(store.create_conversation("c" + std::to_string(i))->id);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            LocalChatStore own(folder);
            for (int i = 0; i < 8; ++i) {
                ASSERT_TRUE(own.add_message(ids[t], ChatMessage(Role::user, std::to_string(i))));
                ASSERT_TRUE(own.update_agent_context(ids[t], Json{{"tour", i}}));
            }
            // The rename comes last, so the title on disk shows whether the final change of each
            // conversation reached the index.
            ASSERT_TRUE(own.rename_conversation(ids[t], "fini " + std::to_string(t)));
        });
    for (auto& th : threads) th.join();
    // Saves what is still pending; without it the checks of the file on disk below could read
    // older titles.
    store.flush_index();
    const auto listed = LocalChatStore(folder).list_conversations();
    ASSERT_EQ(listed.size(), 6u);
    for (int t = 0; t < 6; ++t) {
        EXPECT_EQ(store.get_messages(ids[t]).size(), 8u);
        // The key is replaced at each turn, so only the last value of `i`, 7, remains, while the 8
        // messages add up.
        EXPECT_EQ(store.get_conversation(ids[t])->agent_context, (Json{{"tour", 7}}));
        EXPECT_EQ(index_entry_on_disk(folder, ids[t]).value("title", ""), "fini " + std::to_string(t));
    }
}

class HostedChatStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both tables are declared, though empty: a backend without them answers differently, as
        // NothingStoredIsReportedAsAnError checks.
        fake.set_rows(CONVERSATIONS_TABLE, test::SupabaseJson::array());
        fake.set_rows(MESSAGES_TABLE, test::SupabaseJson::array());
        // Conversations are limited by their own user_id. Messages have no owner column here and
        // follow the owner of the conversation they point to, so both rules are needed to keep
        // users apart.
        fake.set_user_scoped(CONVERSATIONS_TABLE, "user_id");
        fake.set_user_scoped_through(MESSAGES_TABLE, "conversation_id", CONVERSATIONS_TABLE);
        fake.set_timestamp_defaults(CONVERSATIONS_TABLE, {"created_at", "updated_at"});
        fake.set_timestamp_defaults(MESSAGES_TABLE, {"created_at"});
        fake.start();
        ana = fake.add_user("ana@example.com", "pw-ana-123");
        bob = fake.add_user("bob@example.com", "pw-bob-123");
        // One client serves both users; the access token given in store_of is what tells them
        // apart.
        client = std::make_shared<SupabaseClient>(fake.url(), fake.anon_key());
    }
    // The token is issued once and copied into the callback, as is the user id. The other
    // callbacks capture the fixture, so a store must not outlive the test.
    SupabaseChatStore store_of(const std::string& email, const std::string& user_id) {
        const std::string token = fake.issue_session(email)["access_token"];
        HostedChatAccount account;
        account.ensure_session = [this] { ++sessions; };
        account.client = [this] { return client; };
        account.user_id = [user_id] { return std::optional<std::string>(user_id); };
        account.access_token = [token] { return token; };
        return SupabaseChatStore(account);
    }

    test::FakeSupabase fake;
    std::string ana, bob;
    std::shared_ptr<const SupabaseClient> client;
    // Counts the calls to ensure_session, to show that the store asks for a session before it
    // works with the tables.
    int sessions = 0;
};

TEST_F(HostedChatStoreTest, ConversationsAndMessagesRoundTripThroughTheTables) {
    SupabaseChatStore store = store_of("ana@example.com", ana);
    auto first = store.create_conversation("Hébergée", Json{{"k", "v"}});
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_FALSE(first->id.empty());  // assigned by the backend
    EXPECT_EQ(first->user_id, ana);
    EXPECT_TRUE(first->created_at && first->updated_at);
    EXPECT_GT(sessions, 0);
    auto second = store.create_conversation("Seconde");
    ASSERT_TRUE(second);
    EXPECT_EQ(titles(store.list_conversations()), (std::vector<std::string>{"Seconde", "Hébergée"}));

    auto m1 = store.add_message(first->id, ChatMessage(Role::user, "Question", Json{{"images", 1}}));
    ASSERT_TRUE(m1) << m1.error().message;
    auto m2 = store.add_message(first->id, ChatMessage(Role::assistant, "Réponse"));
    ASSERT_TRUE(m2);
    // The caller set neither value; they are filled in the returned record, which can be used
    // without reading the message again.
    EXPECT_TRUE(m1->id && m1->created_at);
    const auto messages = store.get_messages(first->id);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].content, "Question");
    EXPECT_EQ(messages[0].metadata, (Json{{"images", 1}}));
    EXPECT_EQ(messages[1].role, Role::assistant);
    // The new message moved its conversation to the top.
    EXPECT_EQ(titles(store.list_conversations()), (std::vector<std::string>{"Hébergée", "Seconde"}));

    ASSERT_TRUE(store.rename_conversation(first->id, "Renommée"));
    ASSERT_TRUE(store.set_project(first->id, std::string("p9")));
    // As in the local store, the update is a merge: "k" from the creation is still there when the
    // conversation is read back.
    ASSERT_TRUE(store.update_agent_context(first->id, Json{{CONTEXT_SUMMARY_KEY, {{"text", "résumé"}}}}));
    auto read = store.get_conversation(first->id);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->title, "Renommée");
    EXPECT_EQ(read->project_id, "p9");
    EXPECT_EQ(read->agent_context, (Json{{"k", "v"}, {CONTEXT_SUMMARY_KEY, {{"text", "résumé"}}}}));
    ASSERT_TRUE(store.archive_conversation(second->id));
    EXPECT_EQ(titles(store.list_conversations()), (std::vector<std::string>{"Renommée"}));
    // Archiving hides a conversation from the default list but keeps its row, so asking for
    // archived ones gives both.
    EXPECT_EQ(store.list_conversations(50, 0, true).size(), 2u);
    EXPECT_EQ(titles(store.list_conversations(1, 1, true)).size(), 1u);

    EXPECT_TRUE(store.delete_conversation(second->id));
    // No row matches any more, and a delete that touches nothing is reported as false.
    EXPECT_FALSE(store.delete_conversation(second->id));
    EXPECT_FALSE(store.get_conversation(second->id));
}

// Bob has a valid session of his own, so these refusals come from ownership and not from a missing
// login. To him the conversation looks absent: reads are empty and every write reports failure
// instead of passing off zero changed rows as success.
TEST_F(HostedChatStoreTest, AnotherUserSeesAndChangesNothing) {
    SupabaseChatStore mine = store_of("ana@example.com", ana);
    SupabaseChatStore theirs = store_of("bob@example.com", bob);
    auto c = mine.create_conversation("Privée");
    ASSERT_TRUE(c);
    ASSERT_TRUE(mine.add_message(c->id, ChatMessage(Role::user, "secret")));

    EXPECT_TRUE(theirs.list_conversations().empty());
    EXPECT_FALSE(theirs.get_conversation(c->id));
    EXPECT_TRUE(theirs.get_messages(c->id).empty());
    EXPECT_FALSE(theirs.rename_conversation(c->id, "volée"));
    EXPECT_FALSE(theirs.delete_conversation(c->id));
    EXPECT_FALSE(theirs.update_agent_context(c->id, Json{{"x", 1}}));
    EXPECT_FALSE(theirs.add_message(c->id, ChatMessage(Role::user, "intrus")));
    // Read again as the owner, to show that the refused writes changed nothing and not merely that
    // they returned false.
    EXPECT_EQ(mine.get_messages(c->id).size(), 1u);
    EXPECT_EQ(mine.get_conversation(c->id)->title, "Privée");
}

TEST_F(HostedChatStoreTest, NothingStoredIsReportedAsAnError) {
    // Without a client: reads are empty, writes are errors, never records that look saved.
    HostedChatAccount offline;
    // The store has to catch this: each call below must give an empty result or an error, and an
    // exception getting out would fail the test.
    offline.ensure_session = [] { throw std::runtime_error("pas de session"); };
    offline.client = [] { return std::shared_ptr<const SupabaseClient>(); };
    offline.user_id = [] { return std::optional<std::string>(); };
    offline.access_token = [] { return std::string(); };
    SupabaseChatStore none(offline);
    EXPECT_FALSE(none.create_conversation("x"));
    EXPECT_FALSE(none.add_message("c", ChatMessage(Role::user, "x")));
    auto ctx = none.update_agent_context("c", Json::object());
    ASSERT_FALSE(ctx);
    // The detail names the operation that failed, so a log line can be traced to its call.
    EXPECT_EQ(ctx.error().detail, "SupabaseChatStore.update_agent_context : client Supabase indisponible");
    EXPECT_TRUE(none.list_conversations().empty());
    EXPECT_FALSE(none.get_conversation("c"));
    EXPECT_FALSE(none.rename_conversation("c", "x"));

    // Tables missing on the backend: the insert fails and says so; reads are empty.
    test::FakeSupabase bare;
    bare.start();
    const std::string id = bare.add_user("ana@example.com", "pw-ana-123");
    auto bare_client = std::make_shared<SupabaseClient>(bare.url(), bare.anon_key());
    HostedChatAccount account;
    account.ensure_session = [] {};
    account.client = [bare_client] { return bare_client; };
    account.user_id = [id] { return std::optional<std::string>(id); };
    const std::string token = bare.issue_session("ana@example.com")["access_token"];
    account.access_token = [token] { return token; };
    SupabaseChatStore missing(account);
    auto created = missing.create_conversation("x");
    ASSERT_FALSE(created);
    // The backend's refusal keeps its own kind, which sets it apart from a client that is not
    // there at all.
    EXPECT_EQ(created.error().kind, ErrorKind::not_found);
    EXPECT_FALSE(missing.add_message("c", ChatMessage(Role::user, "x")));
    EXPECT_TRUE(missing.list_conversations().empty());
    EXPECT_TRUE(missing.get_messages("c").empty());
}

TEST(ChatStoreChoice, HostedWhenConfiguredAndTheFlagFromTheSettings) {
    TempDir data;
    test::EnvGuard data_env;
    data_env.set("ORBELO_DATA_DIR", data.path().string());
    // Has to come after the variable is set, so that paths are worked out from the new data folder
    // and not from one resolved earlier.
    reset_paths_for_tests();
    {
        test::EnvGuard env;
        // No server is started for this URL: having both settings is enough to choose the hosted
        // store, and no connection has to succeed.
        env.set("SUPABASE_URL", "http://127.0.0.1:9").set("SUPABASE_ANON_KEY", "k");
        // The temporary store lives until the end of this statement, long enough for the null
        // check. Below, the local store is kept in a variable because two statements use it.
        EXPECT_NE(dynamic_cast<SupabaseChatStore*>(get_chat_store().get()), nullptr);
    }
    {
        test::EnvGuard env;
        // Empty values count as not configured, so the choice falls back to the local store.
        env.set("SUPABASE_URL", "").set("SUPABASE_ANON_KEY", "");
        auto local = get_chat_store();
        ASSERT_NE(dynamic_cast<LocalChatStore*>(local.get()), nullptr);
        EXPECT_EQ(dynamic_cast<LocalChatStore*>(local.get())->base_dir(), data.path() / CHAT_DIR);
    }

    struct Case {
        Json settings;
        bool enabled;
    };
    // Chat is on when "chat" or its "enabled" key is missing. A value that is present counts by
    // whether it is empty or zero: 2 and even the text "non" turn it on, while 0, "", null and []
    // turn it off. A "chat" that is no object, or settings that are no object, turn it off.
    const Case cases[] = {
        {Json::object(), true},
        {{{"chat", Json::object()}}, true},
        {{{"chat", {{"enabled", true}}}}, true},
        {{{"chat", {{"enabled", false}}}}, false},
        {{{"chat", {{"enabled", 0}}}}, false},
        {{{"chat", {{"enabled", 2}}}}, true},
        {{{"chat", {{"enabled", "non"}}}}, true},
        {{{"chat", {{"enabled", ""}}}}, false},
        {{{"chat", {{"enabled", nullptr}}}}, false},
        {{{"chat", {{"enabled", Json::array()}}}}, false},
        {{{"chat", "oui"}}, false},
        {{{"chat", nullptr}}, false},
        {Json::array(), false},
        {nullptr, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_chat_enabled(c.settings), c.enabled) << c.settings.dump();
}

}  // namespace
}  // namespace orbelo::workspace::chat
