// Usage rows of LLM calls, through a recording account service.
#include <gtest/gtest.h>

#include "core/backend/account_services.hpp"
#include "support/env_guard.hpp"

namespace orbelo {
namespace {

// Always gives the same signed-in user and keeps the reported events in arrival order, so a test
// can check rows by index.
class Recording final : public AccountService {
public:
    std::optional<User> current_user() override { return User{"u-1", "a@b.c"}; }
    bool restore_session() override { return true; }
    void report_usage(const User&, const UsageEvent& event) override { rows.push_back(event); }
    std::vector<UsageEvent> rows;
};

TEST(TrackLlmCall, RowsByModelAndTokens) {
    test::EnvGuard env;
    // Both values are non-empty because an empty one of either selects local mode.
    env.set("SUPABASE_URL", "http://127.0.0.1:9").set("SUPABASE_ANON_KEY", "anon");
    struct Case {
        std::string name;
        std::optional<LlmTokenCounts> usage;
        std::optional<std::string> model;
        std::vector<std::string> kinds;  // metric types of the rows, in order
        std::string reported_model;
    };
    const std::vector<Case> cases = {
        {"no model given", LlmTokenCounts{1200, 200}, std::nullopt, {"llm_tokens"}, "mistral-small-2603"},
        {"empty model", LlmTokenCounts{10, 2}, "", {"llm_tokens"}, "mistral-small-2603"},
        {"named model", LlmTokenCounts{10, 2}, "mistral-large-2512", {"llm_tokens"}, "mistral-large-2512"},
        {"medium model",
         LlmTokenCounts{1200, 300},
         "mistral-medium-2604",
         {"llm_tokens", "medium_tokens"},
         "mistral-medium-2604"},
        {"no tokens", LlmTokenCounts{0, 0}, std::nullopt, {}, ""},
        {"no usage", std::nullopt, "mistral-small-2603", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto service = std::make_shared<Recording>();
        install_account_service(service);
        track_llm_call(c.usage, c.model);
        // Uninstalled before the assertions, since a failed ASSERT leaves the test at once and
        // would leave this recorder installed. The local pointer keeps the rows readable.
        install_account_service(nullptr);
        // Must stop here on a mismatch: the loop indexes rows by the expected kinds. The case
        // without usage expects no kinds, so the loop never dereferences the empty optional.
        ASSERT_EQ(service->rows.size(), c.kinds.size());
        for (std::size_t i = 0; i < c.kinds.size(); ++i) {
            const UsageEvent& row = service->rows[i];
            EXPECT_EQ(row.metric_type, c.kinds[i]);
            // Both rows of the medium model carry the call's whole token total, not a share of it.
            EXPECT_EQ(row.value, static_cast<double>(c.usage->total_tokens));
            EXPECT_EQ(row.model, c.reported_model);
            // The -1 fallback makes an absent field fail instead of passing as a count of zero.
            EXPECT_EQ(row.fields.value("completion_tokens", -1LL), c.usage->completion_tokens);
        }
    }
}

}  // namespace
}  // namespace orbelo
