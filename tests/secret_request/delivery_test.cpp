/*
 * Delivers secrets through serve() and reads them back with cat, as an agent's command would. An
 * allowed secret becomes a path under the home's cache folder that gives its value to one reader
 * and then disappears, or disappears unread at its deadline. The tests follow that life: the exact
 * bytes, two readers at once, a read at the deadline, a folder removed too early, and the places
 * where the value must not appear. The processes behind a delivery outlive the call, so the
 * fixture finds them by the test's own root path and ends them.
 */
#include "secret_request/delivery.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "remote/remote.hpp"

#include <fstream>
#include <future>
#include <thread>

#include "platform/off_main.hpp"
#include "support/fixtures.hpp"
#include "support/leftovers.hpp"
#include "support/memory_vault.hpp"

namespace corvex::secret_request {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SecretDelivery : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        env.data = app_data();
        env.logbook = root() / "logbook";
        // Long enough for the ordinary tests to read before the deadline; the expiry tests set a
        // shorter time.
        env.ttl = 20s;
        env.vault = std::make_shared<test::MemoryVault>();
    }
    // The writer and expiry of a delivery live until their deadline; the
    // test ends those it started rather than leave them.
    void TearDown() override {
        // Everything of this test's tree is a delivery's writer or expiry.
        (void)test::end_all_of(root().string());
        // The base class comes last, since the processes are found by the root path and work
        // inside that tree.
        TempHomeTest::TearDown();
    }
    // Narrows the processes of this test's tree to the writers, by a word in their command line.
    std::vector<test::LeftProcess> writers() const {
        auto all = test::processes_of(root().string());
        std::erase_if(all, [](const test::LeftProcess& p) {
            return p.command.find("corvex-secret-writer") == std::string::npos;
        });
        return all;
    }
    // Serves `value` to this computer; the path of its one-read file.
    std::string served(const std::string& value, const std::string& name = "TOKEN") {
        Need need{name, "tests", Scope::Once};
        // The need and the grant both say once, and an empty host means this computer.
        auto answer = serve(env, Who{"s-1", "Label", "worker", "/p"}, "", need, Source::pasted(Secret(value)),
                            Scope::Once, "allowed on the card");
        EXPECT_TRUE(answer) << (answer ? "" : answer.error().message);
        // A refusal gives an empty path, so callers check for that before they read.
        if (!answer) return {};
        const auto at = answer->find(" is ready for one read at ");
        const auto end = answer->find(" (gone after ");
        // Cuts out the path between two phrases of the answer. The 26 is the length of the first
        // phrase with its spaces, so a change of that wording has to change the number too.
        return answer->substr(at + 26, end - at - 26);
    }
    // A reader as an agent's command: cat, given 10 s before it counts as hung.
    struct Read {
        // Stays at -1 if the command gave no result, which no exit status can equal.
        int code = -1;
        std::string out;
    };
    static Read read_with_cat(const std::string& path) {
        // The timeout command exits with 124 when it had to stop cat, which is how the tests tell
        // a hang from a failed read. The outer 15 s leave it room to do so.
        auto ran = off_main::output_within(process::Command("timeout", {"10", "cat", path}), 15s);
        if (!ran) return {};
        return {ran->status.code, ran->out};
    }
    fs::path secrets_dir() const { return home() / ".cache" / "corvex-secrets"; }
    bool leftovers() const {
        std::error_code ec;
        // A secrets folder that does not exist sets the error code, so the loop is skipped and the
        // answer is no.
        for (fs::directory_iterator it(secrets_dir(), ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().starts_with("corvex-secret.")) return true;
        return false;
    }
    bool gone_within(std::chrono::milliseconds wait) const {
        for (auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until;) {
            if (!leftovers()) return true;
            std::this_thread::sleep_for(50ms);
        }
        // One last look, in case the folder went during the final sleep.
        return !leftovers();
    }
    Env env;
};

TEST_F(SecretDelivery, ValuesArriveByteForByteOnceAndNothingStays) {
    std::string big;
    // The bytes run through 1 to 255 and leave out zero: 1, 38, 75 and so on. As 37 and 255 share
    // no factor, all 255 values occur, many of them not valid as UTF-8 text.
    for (int i = 0; big.size() < 16384; ++i) big += static_cast<char>(1 + (i * 37) % 255);
    big.resize(16384);
    // The first value would change if a shell expanded it, and the second would lose its last
    // newlines in a command substitution.
    const std::vector<std::string> values = {"it's \"quoted\" $HOME `id` \\n", "line one\nline two\n\n", big};
    for (const auto& value : values) {
        const std::string path = served(value);
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(test::mode_of(path) & 0777, 0600u);
        EXPECT_EQ(test::mode_of(fs::path(path).parent_path()) & 0777, 0700u);
        Read first = read_with_cat(path);
        EXPECT_EQ(first.code, 0);
        EXPECT_EQ(first.out.size(), value.size());
        EXPECT_TRUE(first.out == value);
        const auto began = std::chrono::steady_clock::now();
        // The second reader may find no file or an empty one. What counts is that it gets no byte
        // and does not wait for a writer that is gone.
        Read second = read_with_cat(path);
        EXPECT_NE(second.code, 124);  // not hung
        EXPECT_TRUE(second.out.empty());
        // Only a hang guard: the time limit of the reader already tells a hang.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
        EXPECT_TRUE(gone_within(30s));
    }
    EXPECT_EQ(test::mode_of(secrets_dir()) & 0777, 0700u);
}

TEST_F(SecretDelivery, TwoReadersAtOnceOneGetsAllNoneHangs) {
    std::string value(16000, 'v');
    value.back() = 'Z';
    // Which reader wins depends on timing, so the race is run twelve times.
    for (int round = 0; round < 12; ++round) {
        const std::string path = served(value);
        ASSERT_FALSE(path.empty());
        std::promise<void> go;
        std::shared_future<void> start = go.get_future().share();
        auto reader = [&] {
            // Both threads wait on the same future, so the reads start together instead of one
            // thread's start-up deciding the race.
            start.wait();
            return read_with_cat(path);
        };
        auto a = std::async(std::launch::async, reader);
        auto b = std::async(std::launch::async, reader);
        go.set_value();
        Read ra = a.get(), rb = b.get();
        EXPECT_NE(ra.code, 124) << round;
        EXPECT_NE(rb.code, 124) << round;
        // Adding the two comparisons gives the number of readers with the whole value. Together
        // with the check below it rules out a value split between them and a loser left with a
        // fragment.
        const int whole = (ra.out == value) + (rb.out == value);
        EXPECT_EQ(whole, 1) << round << ": " << ra.out.size() << " + " << rb.out.size();
        EXPECT_TRUE(ra.out.empty() || rb.out.empty()) << round;
        EXPECT_TRUE(gone_within(30s)) << round;
    }
}

TEST_F(SecretDelivery, AReaderRacingTheExpiryGetsAllOrNothing) {
    env.ttl = 2s;
    const std::string value = "expiring-value";
    const std::string path = served(value);
    ASSERT_FALSE(path.empty());
    // Aims the read at the expiry; either outcome is right, so load that
    // moves it to either side changes nothing.
    std::this_thread::sleep_for(1900ms);
    const auto began = std::chrono::steady_clock::now();
    Read r = read_with_cat(path);
    EXPECT_NE(r.code, 124);
    EXPECT_TRUE(r.out.empty() || r.out == value) << r.out;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
    EXPECT_TRUE(gone_within(30s));

    // Unread, it expires and leaves nothing, not before its time.
    const auto serving = std::chrono::steady_clock::now();
    const std::string unread = served(value);
    ASSERT_FALSE(unread.empty());
    EXPECT_TRUE(leftovers());
    EXPECT_TRUE(gone_within(60s));
    // The clock started before the value was served, so the time measured covers the full life of
    // the delivery and can't come out short of it.
    EXPECT_GE(std::chrono::steady_clock::now() - serving, env.ttl);
    Read late = read_with_cat(unread);
    EXPECT_TRUE(late.out.empty());
    EXPECT_NE(late.code, 124);
}

TEST_F(SecretDelivery, AWriterWhoseFolderWentEndsAtItsExpiry) {
    // Long enough that the writer is surely seen before it expires.
    env.ttl = 5s;
    const std::string path = served("orphaned-value");
    ASSERT_FALSE(path.empty());
    bool started = false;
    // The writer may appear a little after serve() returns, so the test looks for it repeatedly.
    for (auto until = std::chrono::steady_clock::now() + 30s; !started && std::chrono::steady_clock::now() < until;) {
        started = !writers().empty();
        if (!started) std::this_thread::sleep_for(20ms);
    }
    // Without this, a writer that never started would pass the final check, as an empty list would
    // then prove nothing.
    ASSERT_TRUE(started);
    // The folder goes before anyone reads: the expiry finds no pipe to open.
    fs::remove_all(fs::path(path).parent_path());
    bool ended = false;
    // The limit of 60 s is far above the 5 s deadline, so a slow machine does not fail the test.
    for (auto until = std::chrono::steady_clock::now() + 60s; !ended && std::chrono::steady_clock::now() < until;) {
        ended = writers().empty();
        if (!ended) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(ended);
}

TEST_F(SecretDelivery, TheValueIsInNoCommandLineOrEnvironment) {
    const std::string marker = "MARKER-value-5c1e9";
    const std::string path = served(marker);
    ASSERT_FALSE(path.empty());
    int seen = 0;
    std::error_code ec;
    // Looks at the processes of the whole machine, not just this test's. An entry whose file is
    // absent or can't be opened gives an empty text and no match.
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        for (const char* file : {"cmdline", "environ"}) {
            // A process that ends while it is read fails the read (ESRCH),
            // which the stream throws: such a process is gone, not a finding.
            std::string text;
            try {
                std::ifstream in(it->path() / file, std::ios::binary);
                text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            } catch (const std::ios_base::failure&) {
                continue;
            }
            if (text.find(marker) != std::string::npos) ++seen;
        }
    }
    EXPECT_EQ(seen, 0);
    // Read last, this shows that the delivery was still waiting during the scan, so the zero above
    // was not found after everything had ended.
    EXPECT_EQ(read_with_cat(path).out, marker);
}

TEST_F(SecretDelivery, AnswerWordsAndNumbers) {
    // The ages fit twice the lifetime in minutes, rounded up, plus one: 31 s gives 62 s, so 2 + 1
    // = 3, while 30 s gives 1 + 1 = 2. The space after the number keeps +2 from matching +21. The
    // answer's minutes round down but not below one, so 29 s still says 1.
    const std::vector<std::tuple<int, std::string, std::string>> cases = {
        {300, "-mmin +11 ", "gone after 5 minutes"}, {29, "-mmin +2 ", "gone after 1 minutes"},
        {30, "-mmin +2 ", "gone after 1 minutes"},   {31, "-mmin +3 ", "gone after 1 minutes"},
    };
    for (const auto& [ttl, find, minutes] : cases) {
        EXPECT_NE(delivery_script("X", Secret("vvvv"), std::chrono::seconds(ttl)).find(find), std::string::npos) << ttl;
        EXPECT_NE(answer_text("X", "/h/.cache/corvex-secrets/corvex-secret.a/X", Scope::Once, std::chrono::seconds(ttl))
                      .find(minutes),
                  std::string::npos);
    }
    EXPECT_EQ(answer_text("TOKEN", "/p/corvex-secret.a/TOKEN", Scope::Session, 300s),
              "Allowed. TOKEN is ready for one read at /p/corvex-secret.a/TOKEN (gone after 5 minutes or the first "
              "read; one reader only). Read it only inside the command that needs it, e.g.  TOKEN=\"$(cat "
              "'/p/corvex-secret.a/TOKEN')\" your-command  and never print, echo, log or save the value, nor put it "
              "into a message. The person allowed it for this session: ask again by the same name for the next "
              "read, without a card.");
    // A value that is a word of the answer is never answered.
    Need need{"TOKEN", "tests", Scope::Once};
    // The word read stands in the answer's own sentence, so the check for the value in the text
    // finds it and the delivery is refused.
    auto shown = serve(env, Who{"s-1", "", "worker", ""}, "", need, Source::pasted(Secret("read")), Scope::Once,
                       "allowed on the card");
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().message, "The answer would have shown the value, so it was not given. Ask again.");
    // A host that cannot be reached: the value is not delivered.
    remote::testing::set_runner([](const std::string&, const std::string&, std::chrono::milliseconds)
                                    -> std::expected<remote::Out, std::string> {
        return std::unexpected(std::string("build-box did not answer within 10 s"));
    });
    auto host = serve(env, Who{"s-1", "", "worker", ""}, "build-box", need, Source::pasted(Secret("abcd-1234")),
                      Scope::Once, "allowed on the card");
    // The runner is shared by the process and is put back before the first ASSERT, which would
    // otherwise leave it replaced for later tests.
    remote::testing::set_runner({});
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().message, "build-box did not answer within 10 s");
    EXPECT_FALSE(host.error().message.contains("abcd-1234"));
}

}  // namespace
}  // namespace corvex::secret_request
