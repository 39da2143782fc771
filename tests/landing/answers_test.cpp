// Overlap answers: the choice ids, the answer document, the answer file in
// the Landing host's state folder (its name, links and swaps refused, never
// seen half written), and the request pages opened through xdg-open.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "landing/answers.hpp"
#include "landing/overlap.hpp"
#include "platform/process.hpp"
#include "support/build_paths.hpp"
#include "support/fixtures.hpp"

namespace corvex::landing_overlap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds a queue entry with the fields the tests share; `more` adds fields or replaces them.
Json ans_entry(int n, Json more = Json::object()) {
    Json e = {{"number", n}, {"state", "waiting"}};
    e.update(more);
    return e;
}

// Sends the projects through the real parser, so the tests work on what a status file would yield.
// If parsing fails, the failure is recorded and an empty snapshot returned, so the caller can go
// on.
landing::Snapshot ans_view(const Json& projects) {
    auto v = landing::parse(Json{{"v", 1}, {"projects", projects}}.dump());
    if (auto* s = std::get_if<std::string>(&v)) ADD_FAILURE() << *s;
    return std::holds_alternative<landing::Snapshot>(v) ? std::get<landing::Snapshot>(v) : landing::Snapshot{};
}

TEST(LandingAnswers, ChoiceNumbers) {
    // One plus sign and leading zeros are accepted, a minus sign is not. The largest 64-bit number
    // still fits; one more overflows and gives no number instead of wrapping round to 0.
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"land-7-first", 7},
        {"land-+7-first", 7},
        {"land-007-first", 7},
        {"land-18446744073709551615-first", 18446744073709551615ull},
        {"land-18446744073709551616-first", std::nullopt},
        {"land--7-first", std::nullopt},
        {"land-+-first", std::nullopt},
        {"land--first", std::nullopt},
        {"land-07x-first", std::nullopt},
        {"land-++7-first", std::nullopt},
        {"open-7", std::nullopt},
    };
    for (const auto& [choice, n] : cases) EXPECT_EQ(land_first(choice), n) << choice;
}

TEST(LandingAnswers, PairsAndDocuments) {
    // The unnamed first project makes the same claim, so the pair must be found by project as well
    // as by numbers. "My Repo" appears in ids as "my-repo".
    const auto view = ans_view(Json::array(
        {{{"name", ""}, {"claims", {{{"kind", "conflict"}, {"a", 7}, {"b", 3}}}}},
         {{"name", "My Repo"},
          {"queue", {ans_entry(3, {{"head_sha", "1a2b3c4"}}), ans_entry(7, {{"head_sha", "9f8e7d6"}}), ans_entry(5), ans_entry(8)}},
          {"claims",
           {{{"kind", "trunk_conflict"}, {"a", 5}},
            {{"kind", "conflict"}, {"a", 7}, {"b", 3}},
            {{"kind", "conflict"}, {"a", 8}, {"b", 5}}}}}}));
    const auto pair = pair_of(view, "landing-overlap-my-repo-3-7");
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->project->name, "My Repo");
    // The claim names 7 before 3, but the pair is put in ascending order, as in the id.
    EXPECT_EQ(std::pair(pair->low, pair->high), std::pair(std::uint64_t{3}, std::uint64_t{7}));
    // A conflict with the trunk has one change only and so is no pair. The id with the numbers
    // reversed matches nothing either.
    EXPECT_FALSE(pair_of(view, "landing-overlap-my-repo-5-trunk"));
    EXPECT_FALSE(pair_of(view, "landing-overlap-my-repo-7-3"));

    const std::string at = "2025-05-01T08:30:00.250000Z";
    // The number moves out of the choice: "land-7-first" is stored as "land-first" with `first` 7.
    // The heads follow the order of the pair, lower number first.
    EXPECT_EQ(*answer_doc(*pair->project, 3, 7, "land-7-first", at),
              R"({"schema":"needsyou-answer-1","project":"My Repo","pair":[3,7],"heads":["1a2b3c4","9f8e7d6"],)"
              R"("choice":"land-first","first":7,"answered_at":"2025-05-01T08:30:00.250000Z"})");
    // This choice prefers neither change, so the document has no `first`.
    EXPECT_EQ(*answer_doc(*pair->project, 3, 7, "open-both", at),
              R"({"schema":"needsyou-answer-1","project":"My Repo","pair":[3,7],"heads":["1a2b3c4","9f8e7d6"],)"
              R"("choice":"open-both","answered_at":"2025-05-01T08:30:00.250000Z"})");
    // "land-5-first" is well formed, but 5 is not in this pair. The trailing space in "open-both "
    // is not trimmed away.
    for (const char* bad : {"land-5-first", "open-7", "open-both ", "land--7-first"})
        EXPECT_EQ(answer_doc(*pair->project, 3, 7, bad, at).error(), kNotAChoice) << bad;
    // Neither head named: the lower number is the one asked for.
    EXPECT_EQ(answer_doc(*pair->project, 5, 8, "open-both", at).error(),
              "The Landing host has not named the latest commit of !5 yet. Try again in a moment.");
    // Change 3 has a head, so the message names 8, the one that lacks it.
    EXPECT_EQ(answer_doc(*pair->project, 3, 8, "open-both", at).error(),
              "The Landing host has not named the latest commit of !8 yet. Try again in a moment.");
    // The answer time: microseconds, UTC.
    const std::string now = answered_at();
    ASSERT_EQ(now.size(), at.size()) << now;
    EXPECT_EQ(now[10], 'T');
    EXPECT_EQ(now.back(), 'Z');
}

TEST(LandingAnswers, RequestOfFollowsTheQuestionToItsEntry) {
    // Both projects are called "web" and so share their question ids. The first has the entry for
    // 3 and the second those for 7 and 5, so a search that stopped at the first project would miss
    // two of them.
    const auto view = ans_view(Json::array(
        {{{"name", "web"},
          {"queue", {ans_entry(3, {{"web_url", "https://f.example/3"}})}},
          {"claims", {{{"kind", "conflict"}, {"a", 3}, {"b", 7}}, {{"kind", "trunk_conflict"}, {"a", 5}, {"b", 9}}}}},
         {{"name", "web"},
          {"queue", {ans_entry(7, {{"web_url", "https://g.example/7"}}), ans_entry(5)}},
          {"claims", {{{"kind", "conflict"}, {"a", 7}, {"b", 3}}, {{"kind", "trunk_conflict"}, {"a", 5}}}}}}));
    struct Case {
        const char* id;
        std::uint64_t number;
        const char* url;  // nullptr: no entry
    } cases[] = {
        {"landing-overlap-web-3-7", 3, "https://f.example/3"},
        {"landing-overlap-web-3-7", 7, "https://g.example/7"},  // the first project has no entry for 7
        {"landing-overlap-web-3-7", 9, nullptr},
        {"landing-overlap-web-5-trunk", 5, ""},  // the second project's entry, without a link
        {"landing-overlap-web-5-trunk", 9, nullptr},  // a trunk claim names its `a` only
    };
    for (const auto& c : cases) {
        const landing::Entry* e = request_of(view, c.id, c.number);
        if (!c.url) {
            EXPECT_EQ(e, nullptr) << c.id << " " << c.number;
            continue;
        }
        ASSERT_NE(e, nullptr) << c.id << " " << c.number;
        // An entry without a link differs from no entry: the first is returned with `web_url`
        // unset, the second gives nullptr.
        EXPECT_EQ(e->web_url.value_or(""), c.url);
    }
}

// The answer file's name from Debian's b3sum of the same bytes.
std::string b3sum(const std::string& bytes, const fs::path& scratch) {
    test::write_file(scratch, bytes);
    process::Command cmd("b3sum", {"--no-names", scratch.string()});
    cmd.out = process::Stdio::pipe();
    auto child = process::Child::start(std::move(cmd));
    if (!child) {
        ADD_FAILURE() << child.error().message;
        return "";
    }
    std::string out;
    char buf[256];
    // Reads until the child closes its output and only then waits, since a child blocked on a full
    // pipe would not exit.
    for (ssize_t n; (n = ::read(child->stdout_fd().get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    auto status = child->wait_for(30s);
    EXPECT_TRUE(status && *status && (*status)->success());
    // If the wait failed or ran out of time, the child may still be running and is ended here.
    if (!status || !*status) child->terminate();
    // The file name uses the first 16 hex digits, which are 64 bits of the hash.
    return out.substr(0, 16);
}

// A folder that is missing gives an empty list, not an exception. The names are sorted because a
// directory lists them in no fixed order.
std::vector<std::string> ans_names(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Names the folders without making them, since a missing state folder is one of the cases.
class AnswerFiles : public test::TempHomeTest {
protected:
    fs::path state() const { return root() / "state"; }
    fs::path answers() const { return state() / "needs-you/answers"; }
};

TEST_F(AnswerFiles, WrittenWholeUnderItsHashName) {
    const std::string doc = R"({"schema":"needsyou-answer-1","project":"web"})";
    fs::create_directories(state());
    auto written = write_answer(state(), doc);
    ASSERT_TRUE(written) << written.error();
    // The expected name comes from a separate program, so the hash is not checked against itself.
    const std::string name = b3sum(doc, root() / "doc");
    EXPECT_EQ(*written, answers() / (name + ".json"));
    EXPECT_EQ(ans_names(answers()), std::vector<std::string>{name + ".json"});  // no ".tmp" left
    EXPECT_EQ(test::read_file(*written), doc);
    // A leftover temporary of the same name is never opened or replaced.
    const std::string other = R"({"x":1})";
    // The temporary's name is made of the document's hash and the process id. The test runs in the
    // writing process and can therefore put a file in its way.
    const std::string tmp = "." + b3sum(other, root() / "doc") + ".json." + std::to_string(::getpid()) + ".tmp";
    test::write_file(answers() / tmp, "left");
    EXPECT_EQ(write_answer(state(), other).error(), kCannotWrite);
    EXPECT_EQ(test::read_file(answers() / tmp), "left");
}

TEST_F(AnswerFiles, FoldersThatAreNotRealFolders) {
    const std::string doc = "{}";
    // No state folder: nothing is made.
    EXPECT_EQ(write_answer(state(), doc).error(), kNotStarted);
    // The state folder belongs to the host, so the writer must not create it.
    EXPECT_FALSE(fs::exists(state()));
    // A state folder reached through a link.
    fs::create_directories(root() / "real");
    fs::create_directory_symlink(root() / "real", state());
    EXPECT_EQ(write_answer(state(), doc).error(), kNotStarted);
    // The link's target stays empty, so nothing was written through the link before the refusal.
    EXPECT_TRUE(fs::is_empty(root() / "real"));
    // fs::remove deletes the link itself and leaves its target alone.
    fs::remove(state());
    // A file named "needs-you".
    fs::create_directories(state());
    test::write_file(state() / "needs-you", "");
    EXPECT_EQ(write_answer(state(), doc).error(), kNotAFolder);
    fs::remove(state() / "needs-you");
    // A link at "answers", even to a folder.
    fs::create_directories(state() / "needs-you");
    fs::create_directory_symlink(root() / "real", answers());
    EXPECT_EQ(write_answer(state(), doc).error(), kNotAFolder);
    EXPECT_TRUE(fs::is_empty(root() / "real"));
    fs::remove(answers());
    // A link swapped in after the checks: the level-by-level open refuses it.
    auto swapped = write_answer(state(), doc, [&] {
        // fs::remove takes only an empty folder, so the swap has to happen before a file is put
        // there.
        fs::remove(answers());
        fs::create_directory_symlink(root() / "real", answers());
    });
    EXPECT_EQ(swapped.error(), kNotAFolder);
    EXPECT_TRUE(fs::is_empty(root() / "real"));
    fs::remove(answers());
    // "needs-you" missing: both levels are made.
    fs::remove(state() / "needs-you");
    ASSERT_TRUE(write_answer(state(), doc));
    EXPECT_TRUE(fs::is_directory(answers()));
}

TEST_F(AnswerFiles, AReaderListingTheFolderNeverSeesAPartialDocument) {
    fs::create_directories(answers());
    std::atomic<bool> done{false};
    std::atomic<int> partial{0}, seen{0};
    std::thread reader([&] {
        // Lists the folder again and again while the main thread writes, to catch a file at any
        // stage of its making.
        while (!done) {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(answers(), ec)) {
                const std::string name = e.path().filename().string();
                // Names with a leading dot are temporaries still being written; only finished
                // names promise a whole document.
                if (name.starts_with(".")) continue;
                std::string text;
                try {
                    text = test::read_file(e.path());
                } catch (...) {
                    continue;  // replaced between listing and reading
                }
                ++seen;
                // accept() checks the syntax without throwing; an empty or cut-off document counts
                // as partial.
                if (!nlohmann::json::accept(text)) ++partial;
            }
        }
    });
    // `i` makes each document different, so each gets its own hash name and 300 files must remain.
    // The padding makes a half-written file easier to catch.
    for (int i = 0; i < 300; ++i) {
        Json doc = {{"schema", "needsyou-answer-1"}, {"i", i}, {"pad", std::string(3000, 'x')}};
        ASSERT_TRUE(write_answer(state(), doc.dump()));
    }
    // Must be set before the join, or the reader would never leave its loop.
    done = true;
    reader.join();
    EXPECT_EQ(partial.load(), 0);
    // Without this, a reader that never opened a file would pass the test.
    EXPECT_GT(seen.load(), 0);
    EXPECT_EQ(ans_names(answers()).size(), 300u);
}

// A file that does not exist yet reads as empty, so a caller can poll for it.
std::string ans_read(const fs::path& path) { return fs::exists(path) ? test::read_file(path) : ""; }

// Gives the landing commands a host file that names the state folder, and lets each test decide
// what status stands there.
class LandingCommands : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        test::write_file(app_data() / "queue/etc/corvex-host.toml",
                         "state_dir = \"" + (root() / "state").string() + "\"\n");
    }
    void status(const Json& projects) const {
        test::write_file(root() / "state/status.json", Json{{"v", 1}, {"projects", projects}}.dump());
    }
    // Each change lacks something different: 3 has a head and an https link, 7 a head but only an
    // http link, and 5 neither.
    Json web() const {
        return {{"name", "web"},
                {"queue",
                 {ans_entry(3, {{"head_sha", "1a2b3c4"}, {"web_url", "https://f.example/3"}}),
                  ans_entry(7, {{"head_sha", "9f8e7d6"}, {"web_url", "http://f.example/7"}}), ans_entry(5)}},
                {"claims", {{{"kind", "conflict"}, {"a", 3}, {"b", 7}}, {{"kind", "trunk_conflict"}, {"a", 5}}}}};
    }
};

TEST_F(LandingCommands, AnswerChecksTheStatusReadNow) {
    fs::remove(app_data() / "queue/etc/corvex-host.toml");
    EXPECT_EQ(landing_answer("landing-overlap-web-3-7", "open-both").error(), kNotSetUp);
    // Writes the host file back, so the next failure is about the missing status and not the
    // setup.
    SetUp();
    EXPECT_EQ(landing_answer("landing-overlap-web-3-7", "open-both").error(), kGone);  // no status yet
    status(Json::array({web()}));
    EXPECT_EQ(landing_answer("landing-overlap-web-5-trunk", "open-5").error(), kNoLongerPair);
    EXPECT_EQ(landing_answer("landing-overlap-web-3-7", "land-5-first").error(), kNotAChoice);
    // The plus sign is accepted in the choice, but the document below holds the plain number 7.
    ASSERT_TRUE(landing_answer("landing-overlap-web-3-7", "land-+7-first"));
    const auto names = ans_names(root() / "state/needs-you/answers");
    ASSERT_EQ(names.size(), 1u);
    const Json doc = Json::parse(test::read_file(root() / "state/needs-you/answers" / names[0]));
    EXPECT_EQ(doc["pair"], Json::array({3, 7}));
    EXPECT_EQ(doc["first"], 7);
    // A status more than a day old no longer reports the question.
    const auto old = fs::last_write_time(root() / "state/status.json") - 48h;
    // Only the file's time changes, not its content, so the age is judged by when the file was
    // last written.
    fs::last_write_time(root() / "state/status.json", old);
    EXPECT_EQ(landing_answer("landing-overlap-web-3-7", "open-both").error(), kGone);
}

TEST_F(LandingCommands, OpenHandsOnlyHttpsPagesToTheBrowser) {
    fs::copy_file(fs::path(CORVEX_SOURCE_DIR) / "tests/fakes/xdg-open", bin() / "xdg-open");
    const fs::path log = root() / "open.log";
    // Tells the fake opener where to log the addresses it is given.
    test::ScopedEnv env("FAKE_XDG_OPEN_LOG", log.string());
    status(Json::array({web()}));
    EXPECT_EQ(landing_open("landing-overlap-web-3-7", 9, std::nullopt).error(), "The Landing host gives no link for !9.");
    // Change 7's link is not https: nothing opens.
    EXPECT_EQ(landing_open("landing-overlap-web-3-7", 7, std::nullopt).error(), "The Landing host gives no link for !7.");
    EXPECT_EQ(landing_open("landing-overlap-web-5-trunk", 5, std::nullopt).error(), "The Landing host gives no link for !5.");
    // Change 3 does have a good link, so it is the host with a space in it that is refused.
    EXPECT_EQ(landing_open("landing-overlap-web-3-7", 3, "my host").error(), "invalid host");
    ASSERT_TRUE(landing_open("landing-overlap-web-3-7", 3, std::nullopt));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The opener may still be running when landing_open returns. The newline marks a complete
    // line, so the log is not read half written.
    while (ans_read(log).find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    // The log holds exactly one line, so the refused calls above opened nothing either.
    EXPECT_EQ(ans_read(log), "https://f.example/3\n");
}

}  // namespace
}  // namespace corvex::landing_overlap
