// The gateway's reads against the shared fake companion: the usage document
// (service first, command line second) and the key helper mode of the built
// executable. The model credit's and the exchange audit's reads have their
// own tests (tests/model_credit, tests/exchange_audit).
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "base/json_parse.hpp"
#include "companion/cloud_run.hpp"
#include "gateway/health.hpp"
#include "gateway/gateway_fixture.hpp"
#include "gateway_state/gateway_state.hpp"
#include "gateway_state/helper.hpp"
#include "platform/off_main.hpp"
#include "platform/process.hpp"
#include "support/build_paths.hpp"
#include "usage_state/usage_state.hpp"

namespace corvex::test {
namespace {

using namespace std::chrono_literals;

Json reads_usage_doc(Json more = Json::object()) {
    Json doc = {{"contract", "local-read/1"},
                {"kind", "cloud.usage"},
                {"usage", {{"quotas", {{"bus_messages", {{"limit", 10}, {"used", 9}}}}}}}};
    for (auto& [k, v] : more.items()) doc[k] = v;
    return doc;
}

class CompanionReads : public GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        usage_state::testing::reset();
        gateway_state::testing::reset();
        health::forget_caps();
    }
    void TearDown() override {
        usage_state::testing::reset();
        gateway_state::testing::reset();
        health::forget_caps();
        GatewayTest::TearDown();
    }
    Json usage_route(Json answer) const {
        answer["method"] = "GET";
        answer["path"] = "/v1/local/usage";
        return {{"capabilities", caps({get_route("cloud.usage", "/v1/local/usage")})},
                {"routes", Json::array({answer})}};
    }
    static Json cli(const std::vector<std::string>& args, Json answer) {
        answer["args"] = args;
        return answer;
    }
};

TEST_F(CompanionReads, UsageFromTheServiceWhateverItsStatus) {
    service_up({{"service", usage_route({{"status", 500}, {"json", reads_usage_doc({{"kind", "cloud.other"}})}})},
                {"cli", Json::array({cli({"cloud", "usage", "--json"}, {{"json", reads_usage_doc()}})})}});
    EXPECT_EQ(usage_state::state(true).dump(), usage_state::unavailable(std::nullopt).dump());
    EXPECT_EQ(runs_of({"cloud", "usage", "--json"}), 0);
}

TEST_F(CompanionReads, UsageFromTheCommandLineWithoutAService) {
    service_down();
    fake->scenario({{"cli", Json::array({cli({"cloud", "usage", "--json"}, {{"json", reads_usage_doc()}, {"exit", 3}})})}});
    const Json doc = usage_state::state(true);
    EXPECT_EQ(doc["ok"], true);
    EXPECT_EQ(doc["quotas"][0]["state"], "warn");
    EXPECT_EQ(runs_of({"cloud", "usage", "--json"}), 1);
    fake->scenario({{"cli", Json::array({cli({"cloud", "usage", "--json"}, {{"stdout", "not json\n"}})})}});
    EXPECT_EQ(usage_state::state(true).dump(), usage_state::unavailable(std::nullopt).dump());
}

// A service that does not answer within its limit counts as no document:
// the command line answers, and the late answer is never read.
TEST_F(CompanionReads, UsageFromTheCommandLineWhenTheServiceIsSlow) {
    Json late = reads_usage_doc();
    late["usage"]["quotas"]["bus_messages"]["used"] = 1;  // "ok", where the command line's 9 of 10 is "warn"
    service_up({{"service", usage_route({{"delay", 30}, {"json", late}})},
                {"cli", Json::array({cli({"cloud", "usage", "--json"}, {{"json", reads_usage_doc()}})})}});
    usage_state::testing::set_service_limit(1s);
    const Json doc = usage_state::state(true);
    ASSERT_EQ(doc["ok"], true) << doc.dump();
    ASSERT_EQ(doc["quotas"].size(), 1u) << doc.dump();
    EXPECT_EQ(doc["quotas"][0]["used"], 9) << doc.dump();
    EXPECT_EQ(doc["quotas"][0]["state"], "warn");
    EXPECT_EQ(fake->requests_to("/v1/local/usage").size(), 1u) << "the service was asked first";
    EXPECT_EQ(runs_of({"cloud", "usage", "--json"}), 1);
}

// The built executable in its key helper mode, without a display.
struct HelperRun {
    int code = -1;
    std::string out, err;
};
HelperRun reads_run_helper(const std::vector<std::string>& args) {
    process::Command cmd(CORVEX_BINARY, args);
    cmd.unset_env("DISPLAY").unset_env("WAYLAND_DISPLAY");
    cmd.out = process::Stdio::pipe();
    cmd.err = process::Stdio::pipe();
    auto r = off_main::output_within(std::move(cmd), 40s);
    if (!r) {
        ADD_FAILURE() << r.error().message;
        return {};
    }
    return {r->status.code, r->out, r->err};
}

Json reads_key_answer(const std::string& key) {
    return {{"contract", "local-read/1"},
            {"kind", "cloud.gateway.key"},
            {"state", "ready"},
            {"available", true},
            {"gateway", {{"base_url", "https://gw.example"}, {"key", key}, {"expires_at", "2099-01-01T00:00:00Z"}}}};
}

Json reads_capitals(Json answer) {
    answer["state"] = "READY";
    return answer;
}

TEST_F(CompanionReads, TheKeyHelperModeOfTheExecutable) {
    service_down();
    const fs::path record = root() / "gateway-refusal.json";
    const std::vector<std::string> key_args = {"cloud", "gateway", "key", "--json"};
    struct Case {
        std::string label;
        Json answer;
        int code;
        std::string out;
        std::string err_start;
        std::optional<std::string> recorded;
    };
    const Case cases[] = {
        {"ready", {{"json", reads_key_answer("gk_bin_marker")}}, 0, "gk_bin_marker\n", "", std::nullopt},
        {"forbidden",
         {{"json", {{"contract", "local-read/1"}, {"kind", "cloud.gateway.key"}, {"state", "forbidden"}, {"available", true}}}},
         1, "", "You may not use", "forbidden"},
        {"rate limited",
         {{"json", {{"contract", "local-read/1"}, {"kind", "error"}, {"error", {{"code", "rate_limited"}, {"reason", "gateway_keys"}}}}},
          {"exit", 1}},
         1, "", "Too many sessions", "too_many_keys"},
        {"no JSON", {{"stdout", "nothing here\n"}}, 1, "", "Corvex did not hand over", std::nullopt},
        // State names compare exactly: in capitals they are no state at all.
        {"ready in capitals", {{"json", reads_capitals(reads_key_answer("gk_caps_marker"))}}, 1, "", "Corvex did not hand over",
         std::nullopt},
        {"forbidden in capitals",
         {{"json", {{"contract", "local-read/1"}, {"kind", "cloud.gateway.key"}, {"state", "FORBIDDEN"}, {"available", true}}}},
         1, "", "Corvex did not hand over", std::nullopt},
    };
    for (const auto& c : cases) {
        fake->scenario({{"cli", Json::array({cli(key_args, c.answer)})}});
        const HelperRun r = reads_run_helper({"gateway-key", record.string()});
        EXPECT_EQ(r.code, c.code) << c.label << r.err;
        EXPECT_EQ(r.out, c.out) << c.label;
        EXPECT_TRUE(r.err.starts_with(c.err_start)) << c.label << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.code == 0 ? 0 : 1) << c.label;
        if (c.recorded) {
            EXPECT_EQ(Json::parse(read_file(record))["state"], *c.recorded) << c.label;
        } else {
            EXPECT_FALSE(fs::exists(record)) << c.label;
        }
    }
    EXPECT_EQ(runs_of(key_args), 6);
}

// A key command that never answers is ended at its limit: the reading is a
// failure, the helper says it has no key, and a refusal already on record
// stays as it was (a failed reading does not touch it).
TEST_F(CompanionReads, AKeyCommandThatNeverAnswersEndsAtItsLimit) {
    service_down();
    const std::vector<std::string> key_args = {"cloud", "gateway", "key", "--json"};
    fake->scenario({{"cli", Json::array({cli(key_args, {{"hang", true}, {"json", reads_key_answer("gk_never")}})})}});
    // Each run must reach the fake before its limit, and a loaded machine can
    // stretch the fake's start past any fixed limit: the limit doubles until
    // the fake has seen the run.
    const auto until_seen = [&](const std::function<void()>& read) {
        const int before = runs_of(key_args);
        for (auto limit = 1s; runs_of(key_args) == before && limit <= 64s; limit *= 2) {
            gateway_state::testing::set_ask_limit(limit);
            read();
        }
        EXPECT_EQ(runs_of(key_args), before + 1);
    };
    until_seen([] {
        const auto asked = gateway_state::ask_for_key();
        ASSERT_FALSE(asked) << *asked;
        EXPECT_EQ(asked.error(), instance::kLate);
    });

    const fs::path record = root() / "gateway-refusal.json";
    const std::string before = Json({{"state", "forbidden"}, {"expires_at_us", gateway_state::now_us() + 600'000'000}}).dump();
    write_file(record, before);
    auto text_of = [](std::FILE* f) {
        std::rewind(f);
        std::string text;
        for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
        std::fclose(f);
        return text;
    };
    until_seen([&] {
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        ASSERT_TRUE(out && err);
        const int code = gateway_state::helper_main({record.string()}, out, err);
        EXPECT_EQ(code, 1);
        EXPECT_EQ(text_of(out), "");
        EXPECT_EQ(text_of(err), gateway_state::why_not(std::nullopt) + std::string(gateway_state::kHelperEnding) + "\n");
        EXPECT_EQ(read_file(record), before);
    });

    // Both runs started, and none outlived its limit.
    const auto runs = fake->run_entries();
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& run : runs) {
        const auto pid = run["pid"].get<pid_t>();
        EXPECT_TRUE(::kill(pid, 0) == -1 && errno == ESRCH) << "cor-vex " << pid << " still runs";
    }
}

// Helper processes and this process write the record at the same time; a
// reader only ever sees a whole record.
TEST_F(CompanionReads, TheRecordAlwaysParsesUnderConcurrentWriters) {
    service_down();
    const fs::path record = root() / "gateway-refusal.json";
    fake->scenario({{"cli", Json::array({cli({"cloud", "gateway", "key", "--json"},
                                             {{"json", {{"contract", "local-read/1"},
                                                        {"kind", "cloud.gateway.key"},
                                                        {"state", "too_many_keys"},
                                                        {"retry_after_s", 90},
                                                        {"available", true}}}})})}});
    std::vector<std::thread> helpers;
    for (int i = 0; i < 3; ++i) helpers.emplace_back([&] { reads_run_helper({"gateway-key", record.string()}); });
    int bad = 0;
    for (int i = 0; i < 300; ++i) {
        gateway_state::record_refusal(record, gateway_state::view(true, true, "forbidden"), 1);
        if (fs::exists(record)) {
            auto text = read_file(record);
            if (!parse_json(text)) ++bad;
        }
    }
    for (auto& t : helpers) t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_TRUE(parse_json(read_file(record)));
}

// The settings' helper line, run by a POSIX shell the way Claude Code runs
// it, from a data folder whose path holds a space.
TEST_F(CompanionReads, TheHelperLineRunsThroughAShell) {
    service_down();
    const fs::path data = root() / "data folder";
    fs::create_directories(data);
    gateway_state::init(data);
    gateway_state::testing::set_executable([] { return std::optional<fs::path>(CORVEX_BINARY); });
    auto line = gateway_state::helper_command();
    gateway_state::testing::set_executable({});
    ASSERT_TRUE(line);
    fake->scenario({{"cli", Json::array({cli({"cloud", "gateway", "key", "--json"},
                                             {{"json", reads_key_answer("gk_shell_marker")}})})}});
    process::Command sh("/bin/sh", {"-c", *line});
    sh.out = process::Stdio::pipe();
    sh.err = process::Stdio::pipe();
    auto ran = off_main::output_within(std::move(sh), 40s);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->status.code, 0) << ran->err;
    EXPECT_EQ(ran->out, "gk_shell_marker\n");
    // A refusal lands in the data folder's record.
    fake->scenario({{"cli", Json::array({cli({"cloud", "gateway", "key", "--json"},
                                             {{"json", {{"contract", "local-read/1"},
                                                        {"kind", "cloud.gateway.key"},
                                                        {"state", "not_configured"}}}})})}});
    process::Command again("/bin/sh", {"-c", *line});
    again.out = process::Stdio::pipe();
    again.err = process::Stdio::pipe();
    auto refused = off_main::output_within(std::move(again), 40s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status.code, 1);
    EXPECT_EQ(gateway_state::active_refusal(), "not_configured");
}

}  // namespace
}  // namespace corvex::test
