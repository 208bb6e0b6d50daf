/*
 * Checks the transcription call against a fake Mistral service: the form it sends, its error
 * messages, its retries and its time allowed for writing. The fixture starts the service and
 * passes its address and key through the environment, where transcribe() picks them up. A test
 * queues a reply or an error, calls transcribe(), and then looks at the requests that arrived. An
 * error status is final after one request, while a read timeout or a dropped connection gets one
 * more attempt.
 */
#include "core/voice/speech_to_text.hpp"

#include <gtest/gtest.h>

#include "core/llm/mistral_api.hpp"
#include "fakes/fake_mistral.hpp"
#include "support/env_guard.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace orbelo {
namespace {

using namespace std::chrono_literals;
using test::FakeMistral;
using Endpoint = test::FakeMistral::Endpoint;

class TranscribeTest : public ::testing::Test {
protected:
    test::TempDir dir;
    test::EnvGuard env;
    FakeMistral fake;
    void SetUp() override {
        // Started first, because its address goes into the environment below.
        fake.start();
        env.set("ORBELO_DATA_DIR", dir.path().string())
            .set(mistral::BASE_URL_ENV, fake.url())
            .set("MISTRAL_API_KEY", fake.api_key());
        // Shortened so that a reply delayed by 5 s passes the read bound without a long wait.
        stt_timings() = SttTimings{10ms, 500ms};
    }
};

// Small and empty takes share a minimum of 15 s. A take of 3 MiB (3 * 1048576 = 3145728 bytes) is
// allowed 40 s.
TEST(SttWriteTimeout, GrowsWithTheTake) {
    EXPECT_EQ(stt_write_timeout(100 * 1024), 15000ms);
    EXPECT_EQ(stt_write_timeout(3 * 1048576), 40000ms);
    EXPECT_EQ(stt_write_timeout(0), 15000ms);
}

TEST_F(TranscribeTest, SendsEveryFieldOfTheForm) {
    fake.set_transcription_text("Bonjour le monde");
    const std::string audio = "RIFF....WAVEfake-audio";
    auto text = transcribe(audio, "voxtral-mini-latest", "audio.wav", std::string("Orbelo, Kadrel"));
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, "Bonjour le monde");
    const auto forms = fake.transcription_forms();
    // Checked before indexing, and it also shows that a successful call sends a single form.
    ASSERT_EQ(forms.size(), 1u);
    const auto& form = forms[0];
    ASSERT_EQ(form.count("file"), 1u);
    EXPECT_EQ(form.find("file")->second.content, audio);
    EXPECT_EQ(form.find("file")->second.filename, "audio.wav");
    EXPECT_EQ(form.find("file")->second.content_type, "audio/wav");
    EXPECT_EQ(form.find("model")->second.content, "voxtral-mini-latest");
    // The caller passes no language, yet the form must name French.
    EXPECT_EQ(form.find("language")->second.content, "fr");
    EXPECT_EQ(form.find("context_bias")->second.content, "Orbelo, Kadrel");
    const auto requests = fake.requests_to(mistral::TRANSCRIPTIONS_PATH);
    ASSERT_EQ(requests.size(), 1u);
}

// The type follows the file extension, and a name without one counts as WAV. An empty vocabulary
// leaves the context_bias field out instead of sending it blank.
TEST_F(TranscribeTest, FileTypeByNameAndNoEmptyVocabulary) {
    struct Case {
        std::string name, type;
    } cases[] = {
        {"take.webm", "audio/webm"}, {"take.mp3", "audio/mpeg"}, {"take.ogg", "audio/ogg"}, {"take", "audio/wav"}};
    for (const auto& c : cases) {
        ASSERT_TRUE(transcribe("bytes", "voxtral-mini-latest", c.name, std::string()));
    }
    const auto forms = fake.transcription_forms();
    ASSERT_EQ(forms.size(), std::size(cases));
    // Forms are matched to cases by position, in the order of the calls.
    for (std::size_t i = 0; i < forms.size(); ++i) {
        EXPECT_EQ(forms[i].find("file")->second.content_type, cases[i].type) << cases[i].name;
        EXPECT_EQ(forms[i].count("context_bias"), 0u);
    }
}

TEST_F(TranscribeTest, StatusErrorsAreFrenchAndNotRetried) {
    struct Case {
        int status;
        std::string text;
    } cases[] = {
        {400, "Requête invalide (400): mauvais"},
        {401, "Clé API Mistral invalide ou expirée (401)"},
        {429, "Quota API dépassé, réessayez dans quelques secondes (429): mauvais"},
        {503, "Service Mistral temporairement indisponible (503): mauvais"},
        {500, "Erreur API Mistral (500): mauvais"},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so that a count of 1 below means this call was not repeated.
        fake.clear_requests();
        fake.push_error(Endpoint::transcriptions, c.status, "mauvais", std::string("3"));
        auto text = transcribe("bytes");
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().message, c.text);
        EXPECT_EQ(fake.requests_to(mistral::TRANSCRIPTIONS_PATH).size(), 1u) << c.status;
    }
}

TEST_F(TranscribeTest, ReadTimeOutIsRetriedOnce) {
    test::FakeReply slow;
    slow.delay = 5s;  // past the shortened read bound
    // Only one slow reply is queued, so the second attempt gets the ordinary transcription set
    // below.
    fake.push(Endpoint::transcriptions, slow);
    fake.set_transcription_text("Deuxième essai");
    auto text = transcribe("bytes");
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, "Deuxième essai");  // the first answer would come only after 5 s
    // Both requests reached the service (the first one's answer still on its way).
    EXPECT_TRUE(fake.wait_for_arrivals(Endpoint::transcriptions, 2, 0ms));
}

TEST_F(TranscribeTest, ConnectionFailureIsRetriedOnceThenRaised) {
    // A service that drops each connection: two attempts, then the error.
    test::ClosingListener dropping;
    env.set(mistral::BASE_URL_ENV, dropping.url());
    auto text = transcribe("bytes");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind, ErrorKind::network);
    // Exactly two: fewer would mean no retry, more would mean that it does not stop after one.
    EXPECT_EQ(dropping.accepted(), 2);
    // Nothing listening at all: raised the same way.
    fake.stop();
    env.set(mistral::BASE_URL_ENV, fake.url());
    text = transcribe("bytes");
    ASSERT_FALSE(text);
    // Either kind is accepted here, since a missing listener may show up as a refusal or as a
    // timeout.
    EXPECT_TRUE(text.error().kind == ErrorKind::network || text.error().kind == ErrorKind::timeout);
}

// The key is checked before anything is sent, so the call fails and the service sees no request.
TEST_F(TranscribeTest, MissingKeyFailsBeforeAnyRequest) {
    env.unset("MISTRAL_API_KEY");
    auto text = transcribe("bytes");
    ASSERT_FALSE(text);
    EXPECT_TRUE(fake.requests_to(mistral::TRANSCRIPTIONS_PATH).empty());
}

}  // namespace
}  // namespace orbelo
