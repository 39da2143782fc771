// Presence across machines and the Needs-you items over real ssh connections
// to the loopback sshd: the shared fake companion on this computer and on the
// host's PATH, the host's Needs-you file read through the host file service,
// a host that cannot be reached, and how the places' answers come together.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "app/command_modules.hpp"
#include "app/state_setup.hpp"
#include "bus/needs_you.hpp"
#include "bus/presence.hpp"
#include "cloud/account_scope.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "companion/instance_testing.hpp"
#include "gateway/testing.hpp"
#include "hostfs/link.hpp"
#include "landing/answers.hpp"
#include "remote/master.hpp"
#include "remote/registry.hpp"
#include "remote/remote.hpp"
#include "support/build_paths.hpp"
#include "support/companion_host.hpp"
#include "support/fake_corvex.hpp"
#include "support/fixtures.hpp"
#include "support/recording_host.hpp"
#include "support/sshd.hpp"

namespace corvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kNoHostPresence = "Corvex on this host gives no presence (needs cloud presence --json).";
constexpr const char* kNeedsYouPath = "integration-engine/state/needs-you.json";

// The loopback sshd under its own alias, a second alias of the same server
// ("twin") and "closed", a port nothing listens on; the fake companion here
// and on the host; the dispatcher with every command.
class TeamOnHosts : public test::CompanionHostTest {
protected:
    void SetUp() override {
        CompanionHostTest::SetUp();
        fake = std::make_unique<test::FakeCorvex>(bin(), root());
        // The system profile sets PATH afresh for a login shell.
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        test::write_file(home() / ".ssh/config", "Host twin\n  HostName 127.0.0.1\n  Port " +
                                                     std::to_string(sshd->port()) + "\n  User " + sshd->user() +
                                                     "\nHost closed\n  HostName 127.0.0.1\n  Port " +
                                                     std::to_string(test::Sshd::free_port()) + "\n");
        fs::create_directories(sshd->host_home() / "src");
        fs::create_directories(app_data());
        remote::testing::forget_data_dir();  // the registry of this test's own data folder
        remote::init(app_data());
        account_scope::advance();  // no own-worker ids of an earlier test
        registry = std::make_shared<command::Registry>();
        app::register_all_commands(*registry);
        dispatcher = std::make_unique<command::Dispatcher>(registry, &recording);
        dispatcher->manage(app::make_app_state({.data_dir = app_data()}));
    }
    void TearDown() override {
        dispatcher.reset();
        for (const char* alias : {"twin", "closed"}) remote::disconnect(alias);
        remote::testing::forget_data_dir();
        fake.reset();
        CompanionHostTest::TearDown();
    }
    std::string alias() const { return sshd->alias(); }
    void register_hosts(const std::vector<std::string>& aliases) const {
        remote::Registry r;
        for (const auto& a : aliases) r.hosts.push_back({a, "", remote::NoProxy::Mark});
        ASSERT_TRUE(remote::save(app_data(), r));
        ASSERT_EQ(remote::registered_hosts(), aliases);
    }
    // The host companion's answers, each for its exact arguments.
    void host_answers(const Json& entries) const {
        test::write_file(host("cor-vex.json"), Json{{"cli", entries}}.dump());
    }
    int host_runs(const std::vector<std::string>& argv) const {
        if (!fs::exists(host("cor-vex.log"))) return 0;
        int n = 0;
        std::istringstream lines(test::read_file(host("cor-vex.log")));
        for (std::string line; std::getline(lines, line);) {
            if (line.empty()) continue;
            const Json e = Json::parse(line);
            n += e["type"] == "cli" && e["argv"] == Json(argv);
        }
        return n;
    }
    Json answer_of(const std::string& name, const Json& args) {
        auto a = test::invoke(*dispatcher, name, args, 90s);
        EXPECT_TRUE(a.value) << name << ": " << a.rejection;
        return a.value.value_or(Json());
    }

    std::unique_ptr<test::FakeCorvex> fake;
    std::shared_ptr<command::Registry> registry;
    test::RecordingHost recording;
    std::unique_ptr<command::Dispatcher> dispatcher;
};

// --- presence across machines ------------------------------------------------

Json worker(const char* id, const char* seen, Json extra = Json::object()) {
    Json w = {{"worker_id", id}, {"state", "busy"}, {"last_seen", seen}};
    w.update(extra);
    return w;
}

Json presence_doc(Json workers) {
    return {{"contract", "local-read/1"}, {"kind", "cloud.presence"}, {"workers", std::move(workers)}};
}

std::vector<std::string> ids_of(const Json& answer) {
    std::vector<std::string> ids;
    for (const Json& w : answer["workers"]) ids.push_back(w["worker_id"]);
    return ids;
}

std::vector<std::string> keys_of(const Json& doc) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    return keys;
}

class PresenceOnHosts : public TeamOnHosts {
protected:
    // This computer's companion: presence on the command line and its own
    // worker list (a header and an indented line).
    void local_presence(const Json& caps_kinds, const Json& doc) const {
        fake->scenario({{"cli",
                         {{{"args", {"capabilities", "--json"}}, {"json", {{"kinds", caps_kinds}}}},
                          {{"args", {"cloud", "presence", "--json"}}, {"json", doc}},
                          {{"args", {"cloud", "worker", "list"}}, {"stdout", "WORKER STATE\n  wkr_own busy\n"}}}}});
    }
    const Json local_workers = Json::array({
        worker("wkr_a", "2024-03-01T10:00:00Z", {{"display_name", "Local A"}}),
        worker("wkr_own", "2024-03-01T13:00:00Z"),
        worker("wkr_b", "2024-03-01T12:00:00Z"),
        worker("wkr_hostown", "2024-03-01T08:00:00Z"),
    });
    // Printed by the host's worker list too, but one byte too long to be an
    // id: its row stays. (Declared ahead of the host's document, which uses it.)
    const std::string long_id = "wkr_" + std::string(37, 'z');
    // The host's rows: the same wkr_b, seen at the same moment but named; an
    // older wkr_a; a worker only the host knows (its time with an offset);
    // the host's own worker. Its worker list fails after printing it.
    void host_presence(const Json& presence_entry) const {
        Json entry = presence_entry;
        entry["args"] = {"cloud", "presence", "--json"};
        host_answers(Json::array({entry,
                                  {{"args", {"cloud", "worker", "list"}},
                                   {"stdout", "ID STATE\nwkr_hostown idle\n" + long_id + " idle\n"},
                                   {"stderr", "worker list: partial\n"},
                                   {"exit", 3}}}));
    }
    const Json host_doc = presence_doc(Json::array({
        worker("wkr_b", "2024-03-01T12:00:00Z", {{"display_name", "Bee"}}),
        worker("wkr_a", "2024-03-01T09:00:00Z", {{"display_name", "Host A"}}),
        worker("wkr_far", "2024-03-01T12:30:00+01:00", {{"machine_name", " far.lan.example. "}}),
        worker("wkr_hostown", "2024-03-01T08:00:00Z"),
        worker(long_id.c_str(), "2024-03-01T07:00:00Z"),
    }));
};

TEST_F(PresenceOnHosts, HostRowsMergeAndEveryRegisteredMachinesOwnWorkersLeave) {
    register_hosts({alias(), "closed"});
    local_presence({"cloud.presence"}, presence_doc(local_workers));
    // A log line ahead of the host's document: the document is taken out of
    // the output.
    host_presence({{"stdout", "note: reading presence\n" + host_doc.dump() + "\n"}});
    const Json got = answer_of("remote_presence", {{"hosts", {"local", "", alias(), "closed"}}});
    EXPECT_EQ(keys_of(got), (std::vector<std::string>{"ok", "workers", "reason", "host_reasons"})) << got.dump();
    EXPECT_EQ(got["ok"], true);
    EXPECT_TRUE(got["reason"].is_null());
    // Sorted newest first once a host's rows came in; this computer's own
    // worker and the registered host's own worker are gone.
    EXPECT_EQ(ids_of(got), (std::vector<std::string>{"wkr_b", "wkr_far", "wkr_a", long_id})) << got.dump();
    EXPECT_EQ(got["workers"][0]["display_name"], "Bee");      // same moment: the named row won
    EXPECT_EQ(got["workers"][2]["display_name"], "Local A");  // the host's older row was dropped
    EXPECT_EQ(got["workers"][1]["machine"], "far");
    EXPECT_EQ(got["workers"][1]["last_seen"], 1'709'292'600'000);
    // Only the host that could not be reached has a reason; "local" and the
    // empty alias are passed over.
    EXPECT_EQ(got["host_reasons"], Json({{"closed", kNoHostPresence}}));
    EXPECT_EQ(host_runs({"cloud", "presence", "--json"}), 1);
    EXPECT_EQ(host_runs({"cloud", "worker", "list"}), 1);
    EXPECT_EQ(fake->count({"cloud", "worker", "list"}), 1);

    // Within the minute the own ids are kept: no worker list runs again, here
    // or on the host, while presence is read afresh.
    EXPECT_EQ(answer_of("remote_presence", {{"hosts", {alias()}}})["workers"], got["workers"]);
    EXPECT_EQ(host_runs({"cloud", "presence", "--json"}), 2);
    EXPECT_EQ(host_runs({"cloud", "worker", "list"}), 1);
    EXPECT_EQ(fake->count({"cloud", "worker", "list"}), 1);
}

TEST_F(PresenceOnHosts, AHostWithoutPresenceGivesOnlyItsSentence) {
    register_hosts({});
    local_presence({"cloud.presence"}, presence_doc(local_workers));
    const std::pair<const char*, Json> cases[] = {
        {"an error document",
         {{"json",
           {{"contract", "local-read/1"}, {"kind", "error"}, {"error", {{"message", "host secret words"}}}}}}},
        {"no document in the output", {{"stdout", "cloud presence: unknown command\n"}}},
        {"a failed run without output", {{"stderr", "host secret words\n"}, {"exit", 127}}},
        {"a document of another kind", {{"json", {{"contract", "local-read/1"}, {"kind", "cloud.status"}}}}},
        {"a presence document without workers", {{"json", {{"contract", "local-read/1"}, {"kind", "cloud.presence"}}}}},
    };
    for (const auto& [what, entry] : cases) {
        host_presence(entry);
        const Json got = presence::remote_presence({alias()});
        EXPECT_EQ(got["host_reasons"], Json({{alias(), kNoHostPresence}})) << what << ": " << got.dump();
        EXPECT_EQ(got.dump().find("secret"), std::string::npos) << what;
        // No host rows came in: this computer's rows in its companion's
        // order, less its own worker (the host is not registered, so its own
        // worker stays).
        EXPECT_EQ(ids_of(got), (std::vector<std::string>{"wkr_a", "wkr_b", "wkr_hostown"})) << what;
    }
    EXPECT_EQ(host_runs({"cloud", "worker", "list"}), 0) << "a host that is not registered";
}

TEST_F(PresenceOnHosts, HostRowsAloneWhenThisComputerGivesNoPresence) {
    register_hosts({"twin"});
    // This computer's companion offers no presence at all.
    local_presence(Json::array(), presence_doc(local_workers));
    host_presence({{"json", host_doc}});
    // The same host twice is read twice and merges with itself; the second
    // alias of the same server is registered only, and its worker list
    // still removes the host's own worker.
    const Json got = presence::remote_presence({alias(), alias()});
    EXPECT_EQ(keys_of(got), (std::vector<std::string>{"ok", "workers", "reason", "update"})) << got.dump();
    EXPECT_EQ(got["reason"], "This Corvex gives no presence yet. Update Corvex to see who works on other machines.");
    EXPECT_EQ(got["update"], true);
    EXPECT_EQ(ids_of(got), (std::vector<std::string>{"wkr_b", "wkr_far", "wkr_a", long_id})) << got.dump();
    EXPECT_EQ(got["workers"][2]["display_name"], "Host A");
    EXPECT_EQ(host_runs({"cloud", "presence", "--json"}), 2);
    EXPECT_EQ(host_runs({"cloud", "worker", "list"}), 1);
    EXPECT_EQ(fake->count({"cloud", "presence", "--json"}), 0);
}

// --- Needs-you items -----------------------------------------------------------

Json needs(const std::string& id, Json extra = Json::object()) {
    Json e = {{"id", id}, {"title", "Decide " + id}};
    e.update(extra);
    return e;
}

std::vector<std::string> item_places(const Json& answer) {
    std::vector<std::string> out;
    for (const Json& item : answer["items"])
        out.push_back(item["id"].get<std::string>() + "@" + (item["host"].is_null() ? "-" : item["host"].get<std::string>()));
    return out;
}

class NeedsYouOnHosts : public TeamOnHosts {
protected:
    fs::path host_file() const { return sshd->host_home() / kNeedsYouPath; }
    fs::path local_file() const { return home() / kNeedsYouPath; }
};

TEST_F(NeedsYouOnHosts, ThisComputerFirstThenEachHostInTurn) {
    test::write_file(local_file(),
                     Json::array({needs("mine", {{"resolved_at", "2024-02-01"}, {"superseded_by", "next"}}), needs("l1")})
                         .dump());
    test::write_file(host_file(),
                     Json{{"items", {needs("h1", {{"url", "https://forge.example/pr/1"}}), {{"id", "no title"}}}}}.dump());
    const Json got = answer_of("needs_you_items", {{"hosts", {"local", "", alias(), "closed", alias()}}});
    EXPECT_EQ(keys_of(got), (std::vector<std::string>{"ok", "items", "reasons"}));
    // The host listed twice is read twice; the superseded item follows the
    // open ones of its file.
    EXPECT_EQ(item_places(got),
              (std::vector<std::string>{"l1@-", "mine@-", "h1@" + alias(), "h1@" + alias()}))
        << got.dump();
    EXPECT_EQ(got["items"][2]["url"], "https://forge.example/pr/1");
    EXPECT_EQ(got["items"][1]["superseded"], Json({{"by", "next"}, {"note", nullptr}}));
    // The host's second reason keeps the place of its first.
    EXPECT_EQ(keys_of(got["reasons"]), (std::vector<std::string>{alias(), "closed"})) << got.dump();
    EXPECT_EQ(got["reasons"][alias()], "1 item of an unknown shape skipped");
    const std::string closed = got["reasons"]["closed"].get<std::string>();
    EXPECT_FALSE(closed.empty());
    std::size_t chars = 0;
    for (char c : closed) {
        EXPECT_GE(static_cast<unsigned char>(c), 0x20) << closed;  // cleaned of control characters
        chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    EXPECT_LE(chars, 240u) << closed;
}

TEST_F(NeedsYouOnHosts, WhatAHostsFileGivesUnderItsAlias) {
    const std::string padded = "[" + needs("edge").dump() + "]";
    const std::string at_limit = padded + std::string(needs_you::kFileMax - padded.size(), ' ');
    const std::optional<std::string> none;
    struct Case {
        const char* what;
        std::optional<std::string> bytes;  // none: no file
        std::optional<std::string> reason;  // none: no reason
        std::size_t items;
    };
    const Case cases[] = {
        {"no file", none, none, 0},
        {"an empty object", std::string("{}"), none, 0},
        {"a file at the limit", at_limit, none, 1},
        {"a file one byte over", at_limit + " ", std::string("too large"), 0},
        {"an empty file", std::string(""), std::string("needs-you.json does not parse: "), 0},
        {"another shape", std::string(R"({"entries":[]})"), std::string("needs-you.json has an unknown shape"), 0},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        fs::remove(host_file(), ec);
        if (c.bytes) test::write_file(host_file(), *c.bytes);
        const Json got = needs_you::read_all({alias()});
        EXPECT_EQ(got["items"].size(), c.items) << c.what << ": " << got.dump();
        if (!c.reason) {
            EXPECT_EQ(got["reasons"], Json::object()) << c.what;
            continue;
        }
        ASSERT_TRUE(got["reasons"].contains(alias())) << c.what << ": " << got.dump();
        EXPECT_TRUE(got["reasons"][alias()].get<std::string>().starts_with(*c.reason)) << c.what << ": " << got.dump();
        EXPECT_EQ(got["reasons"].size(), 1u) << c.what;
    }
}

// A host's Landing questions come from its own status file, read through
// the host file service and aged by the host's modification time.
TEST_F(NeedsYouOnHosts, LandingQuestionsFromTheHostsOwnStatus) {
    const fs::path status = sshd->host_home() / ".local/state/corvex-host/status.json";
    const std::string reason_key = alias() + " landing";
    auto write_status = [&](int version) {
        std::error_code ec;
        fs::remove(status, ec);
        test::write_file(status, Json{{"v", version},
                                      {"projects",
                                       {{{"name", "web"},
                                         {"queue", {{{"number", 3}, {"state", "waiting"}, {"web_url", "https://forge.example/web/3"}}}},
                                         {"claims", {{{"kind", "conflict"}, {"a", 7}, {"b", 3}}}}}}}}
                                     .dump());
    };
    write_status(1);
    Json got = needs_you::read_all({alias()});
    ASSERT_EQ(got["items"].size(), 1u) << got.dump();
    EXPECT_EQ(got["items"][0]["id"], "landing-overlap-web-3-7");
    EXPECT_EQ(got["items"][0]["options"], Json::array({"open-both"}));
    EXPECT_EQ(got["items"][0]["host"], alias());
    EXPECT_EQ(got["reasons"], Json::object());

    // The page of a change in the host's question opens here, from the host's status.
    fs::copy_file(fs::path(CORVEX_SOURCE_DIR) / "tests/fakes/xdg-open", bin() / "xdg-open");
    const fs::path opened = root() / "open.log";
    test::ScopedEnv log("FAKE_XDG_OPEN_LOG", opened.string());
    EXPECT_EQ(landing_overlap::landing_open("landing-overlap-web-3-7", 7, alias()).error(),
              "The Landing host gives no link for !7.");
    ASSERT_TRUE(landing_overlap::landing_open("landing-overlap-web-3-7", 3, alias()));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!(fs::exists(opened) && test::read_file(opened).ends_with("\n")) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(test::read_file(opened), "https://forge.example/web/3\n");

    // Two days old by the host's clock: no question and no reason.
    fs::last_write_time(status, fs::file_time_type::clock::now() - 48h);
    got = needs_you::read_all({alias()});
    EXPECT_EQ(got["items"], Json::array()) << got.dump();
    EXPECT_EQ(got["reasons"], Json::object());

    write_status(2);
    got = needs_you::read_all({alias()});
    EXPECT_EQ(got["reasons"][reason_key], "The Landing status has version 2, this app reads version 1: update Corvex Code.")
        << got.dump();

    // A status that leads outside the host service's jail: the host needs the newer service.
    fs::remove(status);
    test::write_file(sshd->host_home() / "elsewhere.json", "{}");
    fs::create_symlink(sshd->host_home() / "elsewhere.json", status);
    got = needs_you::read_all({alias()});
    EXPECT_EQ(got["items"], Json::array());
    EXPECT_EQ(got["reasons"][reason_key], "This host needs an update before it can show Landing: reconnect the host.")
        << got.dump();
}

TEST_F(NeedsYouOnHosts, TheListStopsAtTwoHundredAcrossPlaces) {
    Json local = Json::array();
    for (int i = 0; i < 150; ++i) local.push_back(needs("l" + std::to_string(i)));
    Json remote = Json::array();
    for (int i = 0; i < 100; ++i) remote.push_back(needs("r" + std::to_string(i)));
    test::write_file(local_file(), local.dump());
    test::write_file(host_file(), remote.dump());
    const Json got = needs_you::read_all({alias(), "twin"});
    ASSERT_EQ(got["items"].size(), needs_you::kListMax) << got.dump().substr(0, 400);
    EXPECT_EQ(got["items"][149]["id"], "l149");
    EXPECT_EQ(got["items"][150]["id"], "r0");
    EXPECT_EQ(got["items"][150]["host"], alias());
    EXPECT_EQ(got["items"][199]["id"], "r49");
    EXPECT_EQ(got["reasons"], Json::object()) << "items past the limit are dropped without a reason";
}

}  // namespace
}  // namespace corvex
