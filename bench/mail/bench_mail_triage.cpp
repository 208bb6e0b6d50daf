// Batch triage of 120 messages (headers only) through the Gmail adapter: the fetch from the
// fake Gmail API (which answers at once) and the triage of what was fetched, timed apart,
// median over the runs, in one run.
//
//   bench_mail_triage [runs=20] [messages=120]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fakes/fake_gmail.hpp"
#include "mail/gmail/gmail_adapter.hpp"

using Clock = std::chrono::steady_clock;
using orbelo::test::FakeGmail;

namespace {

// Takes its samples by value, so the sort leaves the caller's vector in run order. With an even
// number of samples it returns the upper of the two middle ones: 20 runs give index 10, the
// eleventh smallest. An empty vector gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
    // atoi turns text that is not a number into 0, and max lifts that to 1, so there is at least
    // one run and one message.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const int count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 120;

    FakeGmail fake;
    // Message dates count from the epoch, which the steady clock used for the timings does not.
    const long long now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const char* subjects[] = {
        "Re: budget 2027", "Action requise avant vendredi", "-20 % de réduction", "Point hebdo", "", "Facture validée"};
    for (int i = 0; i < count; ++i) {
        FakeGmail::Message m;
        m.id = "m" + std::to_string(i);
        m.thread_id = "t" + std::to_string(i);
        m.labels = {"INBOX", "UNREAD"};
        // Message i is i minutes old, so m0 is the newest and no two share a date.
        m.internal_date_ms = now_ms - i * 60000LL;
        // Senders p0 to p16 come round again, every third message has a second recipient, and one
        // subject in six is empty.
        m.headers = {{"From", "Personne " + std::to_string(i % 17) + " <p" + std::to_string(i % 17) + "@x.fr>"},
                     {"To", i % 3 ? "moi@x.fr" : "moi@x.fr, a@x.fr"},
                     {"Subject", subjects[i % 6]}};
        if (i % 5 == 0) m.headers.push_back({"List-Unsubscribe", "<mailto:u@x.fr>"});
        m.snippet = "apercu";
        fake.add_message(m);
    }
    // Sent mail goes to p0 to p8 only, so some inbox senders have been written to and p9 to p16
    // have not. Over 40 messages, p0 to p3 get five each and p4 to p8 get four.
    for (int i = 0; i < 40; ++i) {
        FakeGmail::Message s;
        s.id = "s" + std::to_string(i);
        s.labels = {"SENT"};
        s.headers = {{"To", "p" + std::to_string(i % 9) + "@x.fr"}};
        fake.add_message(s);
    }
    fake.start();

    std::vector<double> fetch, triage;
    for (int r = 0; r < runs; ++r) {
        // A new adapter for each run, so nothing held in the object carries over to the next
        // fetch.
        orbelo::mail::GmailAdapter adapter(orbelo::test::FAKE_GOOGLE_TOKEN, fake.url(), fake.url());
        auto t0 = Clock::now();
        auto [messages, total] = adapter.list_inbox("non_lus", "", count);
        fetch.push_back(ms_since(t0));
        // The history is read in the triage; serve it from memory so only the triage is timed.
        struct Cached : orbelo::mail::GmailAdapter {
            using GmailAdapter::GmailAdapter;
            std::map<std::string, int> history;
            std::map<std::string, int> reply_history() override { return history; }
        } cached(orbelo::test::FAKE_GOOGLE_TOKEN, fake.url(), fake.url());
        // Read between the two timed spans: the fetch time is already stored and t1 is not yet
        // taken, so these requests count in neither.
        cached.history = adapter.reply_history();
        auto t1 = Clock::now();
        auto batch = orbelo::mail::batch_triage(cached, messages);
        triage.push_back(ms_since(t1));
        // A short list would make both times look better than they are, so one mismatch ends the
        // bench without printing medians.
        if (batch.entries.size() != static_cast<std::size_t>(count) || total != count) {
            std::fprintf(stderr, "unexpected batch: %zu of %lld\n", batch.entries.size(), total);
            return 1;
        }
    }
    const double f = median(fetch), t = median(triage);
    std::printf("triage of %d messages, median of %d runs\n", count, runs);
    std::printf("  fetch from the fake API: %.2f ms\n", f);
    std::printf("  triage (headers only):   %.3f ms (target < 5 ms)\n", t);
    std::printf("  ratio triage / fetch:    %.3f\n", f > 0 ? t / f : 0.0);
    return 0;
}
