/*
 * Runs the key helper's entry point in-process, with temporary files in place of its output
 * streams, and checks what a caller sees: the key on the first stream with status 0, or a reason
 * on the second with status 1. It also checks which refusals reach the record file, how
 * helper_command builds the line that starts the helper, and how card combines the usage document
 * with that record. Companion, clock, executable path and usage loader are replaced through
 * process-wide hooks, which the fixture resets around a test.
 */
#include "gateway_state/helper.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "gateway_state/gateway_state.hpp"
#include "support/fixtures.hpp"
#include "usage_state/usage_state.hpp"

namespace corvex::gateway_state {
namespace {

// The expiry of 09:00:00Z used below is one hour after this, well beyond the margin a key needs.
constexpr std::int64_t kHelperNow = 1'800'000'000LL * 1'000'000;

// The stream was just written, so its position is at the end. The rewind goes back to the start
// and is also the positioning call C requires between writing and reading on one stream.
std::string helper_read(std::FILE* f) {
    std::rewind(f);
    std::string out;
    char buf[512];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    return out;
}

// Puts a scripted companion behind the helper. A test sets answer and calls run, as often as it
// likes.
class KeyHelper : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        testing::reset();
        usage_state::testing::reset();
        testing::set_now([] { return kHelperNow; });
        // The hook reads answer at call time through this, so a changed answer counts from the
        // next run. An empty one stands for a companion that failed to reply. As the hook points
        // into the fixture, TearDown has to drop it before the object goes away.
        testing::set_ask([this]() -> std::expected<std::string, std::string> {
            if (answer.empty()) return std::unexpected(std::string("cor-vex did not answer in time"));
            return answer;
        });
    }
    void TearDown() override {
        testing::reset();
        usage_state::testing::reset();
        TempHomeTest::TearDown();
    }
    struct Ran {
        int status;
        std::string out, err;
    };
    Ran run(const std::vector<std::string>& args) const {
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        const int status = helper_main(args, out, err);
        // Both files are read before they are closed, because a tmpfile is deleted on fclose.
        Ran r{status, helper_read(out), helper_read(err)};
        std::fclose(out);
        std::fclose(err);
        return r;
    }
    // Raw companion output for the next run; empty means an error instead of output.
    std::string answer;
};

// Has no gateway member by itself, so a "ready" answer needs one in more.
std::string helper_answer(const std::string& state, Json more = Json::object()) {
    Json doc = {{"contract", "local-read/1"}, {"kind", "cloud.gateway.key"}, {"state", state}, {"available", true}};
    for (auto& [k, v] : more.items()) doc[k] = v;
    return doc.dump();
}

TEST_F(KeyHelper, OutputStatusAndRecordPerAnswer) {
    const fs::path record = root() / "gateway-refusal.json";
    // Ends the message of each refusal below, whatever its reason.
    const std::string tail = ". Start a new session: it uses your own subscription.\n";
    struct Case {
        std::string label;
        std::string answer;
        int status;
        std::string out;
        std::string err;
        std::optional<std::string> recorded;  // none: no file afterwards
    };
    const Json gw = {{"base_url", "https://gw.example"}, {"key", "gk_marker_7"}, {"expires_at", "2027-01-15T09:00:00Z"}};
    // A refusal is written to the record; "ready" and "stopped" delete what was there. The last
    // two cases yield no usable reading, so their "forbidden" is the earlier record left
    // untouched, not a new one.
    const Case cases[] = {
        {"ready", helper_answer("ready", {{"gateway", gw}}), 0, "gk_marker_7\n", "", std::nullopt},
        {"too many keys", helper_answer("too_many_keys", {{"retry_after_s", 120}}), 1, "", why_not("too_many_keys") + tail,
         "too_many_keys"},
        {"rate limited",
         Json({{"contract", "local-read/1"}, {"kind", "error"}, {"error", {{"code", "rate_limited"}, {"reason", "gateway_keys"}}}})
             .dump(),
         1, "", why_not("too_many_keys") + tail, "too_many_keys"},
        {"forbidden", helper_answer("forbidden"), 1, "", why_not("forbidden") + tail, "forbidden"},
        {"not configured", helper_answer("not_configured"), 1, "", why_not(std::nullopt) + tail, "not_configured"},
        {"stopped", helper_answer("stopped"), 1, "", why_not("stopped") + tail, std::nullopt},
        {"bad key", helper_answer("ready", {{"gateway", {{"base_url", "https://gw.example"}, {"key", "a b"}, {"expires_at", "2027-01-15T09:00:00Z"}}}}),
         1, "", why_not(std::nullopt) + tail, "forbidden"},
        {"no companion", "", 1, "", why_not(std::nullopt) + tail, "forbidden"},
    };
    for (const auto& c : cases) {
        // An earlier refusal, so that what a reading does to it shows.
        test::write_file(record, Json({{"state", "forbidden"}, {"expires_at_us", kHelperNow + 1}}).dump());
        answer = c.answer;
        // init is not called in this test, so the helper knows the record's place from its
        // argument alone.
        const Ran r = run({record.string()});
        EXPECT_EQ(r.status, c.status) << c.label;
        EXPECT_EQ(r.out, c.out) << c.label;
        EXPECT_EQ(r.err, c.err) << c.label;
        if (c.recorded) {
            ASSERT_TRUE(fs::exists(record)) << c.label;
            EXPECT_EQ(Json::parse(test::read_file(record))["state"], *c.recorded) << c.label;
        } else {
            EXPECT_FALSE(fs::exists(record)) << c.label;
        }
        if (c.status == 0) {
            EXPECT_EQ(r.err.find("gk_marker_7"), std::string::npos);
        }
    }
}

TEST_F(KeyHelper, RecordsOnlyForAnAbsolutePathNamedAsTheRecord) {
    answer = helper_answer("forbidden");
    fs::create_directories(home() / "d");
    // No argument, a relative path, another name and a name that merely starts like the record's:
    // none may create a file.
    const std::vector<std::vector<std::string>> args = {
        {},
        {"gateway-refusal.json"},
        {(home() / "d" / "other.json").string()},
        {(home() / "d" / "gateway-refusal.json.bak").string()},
    };
    const fs::path was = fs::current_path();
    // The relative name would resolve to this folder, so a wrongly written record would show up in
    // the is_empty check.
    fs::current_path(home() / "d");
    for (const auto& a : args) EXPECT_EQ(run(a).status, 1);
    // The working directory belongs to the whole process, so it is put back before anything else.
    // The checks in between are EXPECTs, which do not return early and skip this line.
    fs::current_path(was);
    EXPECT_TRUE(fs::is_empty(home() / "d"));
    // Status 1 comes from the "forbidden" answer, not from the path. Arguments after the first
    // change nothing.
    EXPECT_EQ(run({(home() / "d" / "gateway-refusal.json").string(), "ignored"}).status, 1);
    EXPECT_TRUE(fs::exists(home() / "d" / "gateway-refusal.json"));
}

TEST_F(KeyHelper, TheCommandLineRefusesPathsAShellWouldChange) {
    struct Case {
        std::string exe;
        std::optional<std::string> dir;
        std::optional<std::string> line;
    };
    // The two paths fail differently. A bad executable path gives no command at all, since nothing
    // could be started; a bad data folder just drops the record argument, so the helper still runs
    // but records nothing. Double quotes cover the blank in "x y", but a shell still acts on
    // characters such as $ and ` inside them, so such paths are refused and not escaped.
    const Case cases[] = {
        {"/opt/corvex/bin/corvex", "/home/p/.local/share/x y",
         "\"/opt/corvex/bin/corvex\" gateway-key \"/home/p/.local/share/x y/gateway-refusal.json\""},
        {"/opt/corvex/bin/corvex", std::nullopt, "\"/opt/corvex/bin/corvex\" gateway-key"},
        {"/opt/50%/corvex", "/data", std::nullopt},
        {"/opt/a\"b/corvex", "/data", std::nullopt},
        {"/opt/a\\b/corvex", "/data", std::nullopt},
        {"/opt/`x`/corvex", "/data", std::nullopt},
        {"/opt/x\n/corvex", "/data", std::nullopt},
        {"", "/data", std::nullopt},
        {"/opt/corvex", "/data/$HOME", "\"/opt/corvex\" gateway-key"},
        {"/opt/corvex", "/data/a\\b", "\"/opt/corvex\" gateway-key"},
        {"/opt/corvex", "/data/\xff", "\"/opt/corvex\" gateway-key"},
    };
    for (const auto& c : cases) {
        // Forgets the folder of the case before, which a case without one would otherwise inherit.
        testing::reset();
        if (c.dir) init(*c.dir);
        // The path is captured by value because the hook outlives this round of the loop.
        testing::set_executable([exe = c.exe] { return std::optional<std::filesystem::path>(exe); });
        EXPECT_EQ(helper_command(), c.line) << c.exe << " " << c.dir.value_or("-");
    }
    testing::set_executable([] { return std::optional<std::filesystem::path>(); });
    EXPECT_FALSE(helper_command());
    testing::set_executable({});
}

TEST_F(KeyHelper, TheCardReadsUsageAndRecordOnly) {
    fs::create_directories(app_data());
    init(app_data());
    Json usage;
    int loads = 0;
    // Captures the locals by reference: assigning usage changes what the next load returns, and
    // loads counts how often the document was really fetched.
    usage_state::testing::set_loader([&] {
        ++loads;
        return usage;
    });
    // Replaces the fixture's hook, so a single request for a key fails the test.
    testing::set_ask([]() -> std::expected<std::string, std::string> {
        ADD_FAILURE() << "the card never asks for a key";
        return std::unexpected(std::string("no"));
    });
    auto doc = [](Json credit) {
        return Json{{"ok", true},
                    {"available", true},
                    {"quotas", Json::array({1})},
                    {"model_credit", std::move(credit)},
                    {"gateway_base_url", nullptr}};
    };
    // Without hours the member limit_agent_hours is left out, which is not the same as 0.
    auto credit = [](const std::string& state, std::int64_t limit = 9, Json hours = nullptr) {
        Json c = {{"left_usd_micros", 1}, {"state", state}, {"limit_usd_micros", limit}};
        if (!hours.is_null()) c["limit_agent_hours"] = hours;
        return c;
    };
    struct Case {
        Json usage;
        std::optional<std::string> record;
        std::int64_t record_ahead_us;
        Json card;
    };
    // Used-up credit counts as "stopped" if one of its limits is above 0: 0 with 2 hours does, 0
    // with 0 hours reads as unavailable. "stopped" also wins over a "forbidden" record in force.
    // With credit left the record decides, and one 62 minutes ahead is past the 61 minute bound,
    // so the card says "ready".
    const Case cases[] = {
        {usage_state::not_run("cor-vex was not found"), std::nullopt, 0, failed()},
        {usage_state::unavailable(std::nullopt), std::nullopt, 0, unavailable()},
        {doc(nullptr), std::nullopt, 0, unavailable()},
        {doc(credit("hard", 0, 0)), std::nullopt, 0, unavailable()},
        {doc(credit("hard", 0, 2)), "forbidden", 60'000'000, view(true, true, "stopped", "top_up")},
        {doc(credit("hard")), "forbidden", 60'000'000, view(true, true, "stopped", "top_up")},
        {doc(credit("soft")), std::nullopt, 0, view(true, true, "ready")},
        {doc(credit("ok")), "not_configured", 60'000'000, view(true, false, "not_configured")},
        {doc(credit("ok")), "not_configured", 62LL * 60'000'000, view(true, true, "ready")},
        {doc(credit("ok")), "too_many_keys", 60'000'000, view(true, true, "too_many_keys")},
        {doc(credit("ok")), "forbidden", 60'000'000, view(true, true, "forbidden")},
    };
    for (const auto& c : cases) {
        usage = c.usage;
        // Some cases write no record, so the one from the case before must go.
        fs::remove(app_data() / "gateway-refusal.json");
        if (c.record)
            test::write_file(app_data() / "gateway-refusal.json",
                             Json({{"state", *c.record}, {"expires_at_us", kHelperNow + c.record_ahead_us}}).dump());
        // Forced, because a kept document would hide the usage just assigned.
        EXPECT_EQ(card(true).dump(), c.card.dump()) << c.usage.dump() << " " << c.record.value_or("-");
    }
    // Without force the kept usage document answers.
    const int before = loads;
    card(false);
    card(false);
    EXPECT_EQ(loads, before) << "the forced read refreshed the kept document";
    card(true);
    // A forced card loads the document exactly once.
    EXPECT_EQ(loads, before + 1);
}

}  // namespace
}  // namespace corvex::gateway_state
