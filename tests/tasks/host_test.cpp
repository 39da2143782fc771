// Task actions, priority changes and bringing local tasks in on a host,
// through a real ssh connection and the host file service, with the shared
// fake companion on the host's PATH: what the host's companion is handed,
// what it answers reaching the caller, and a host that fails.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "cloud/task_cache.hpp"
#include "cloud/task_reads.hpp"
#include "cloud/task_record.hpp"
#include "hostfs/hostfs.hpp"
#include "hostfs/link.hpp"
#include "remote/master.hpp"
#include "support/companion_host.hpp"
#include "support/fake_corvex.hpp"
#include "support/fixtures.hpp"
#include "support/sshd.hpp"
#include "tasks/actions.hpp"
#include "tasks/bring.hpp"
#include "tasks/priority.hpp"
#include "tasks/retry_queue.hpp"

namespace corvex::tasks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Words = std::vector<std::string>;

Json th_ack(Json extra) {
    Json doc = {{"contract", "local-read/1"}, {"kind", "tasks.ack"}};
    for (auto& [k, v] : extra.items()) doc[k] = v;
    return doc;
}

class TaskOnHost : public test::CompanionHostTest {
protected:
    void SetUp() override {
        CompanionHostTest::SetUp();
        cloud::testing::clear();
        tasks::testing::reset();
        // The host file service runs the companion with its own environment:
        // a wrapper names the fake's scenario and log.
        folder = (fs::canonical(sshd->host_home()) / "src/app").string();
        fs::create_directories(folder);
    }
    void TearDown() override {
        tasks::testing::reset();
        cloud::testing::clear();
        CompanionHostTest::TearDown();
    }
    // The shared task board (so a list can be read and kept) and `entries`.
    void scenario(const Json& entries) const {
        test::write_file(host("cor-vex.json"),
                         Json{{"tasks", {{"shared", Json::array({Json{{"number", 12}, {"state", "open"}}})}}},
                              {"cli", entries}}
                             .dump());
    }
    std::vector<Words> runs() const {
        std::vector<Words> out;
        std::ifstream in(host("cor-vex.log"));
        std::string line;
        while (std::getline(in, line)) {
            const Json e = Json::parse(line, nullptr, false);
            if (e.is_object() && e.value("type", "") == "cli") out.push_back(e["argv"].get<Words>());
        }
        return out;
    }
    int runs_of(const Words& head) const {
        int n = 0;
        for (const auto& argv : runs()) n += argv.size() >= head.size() && std::equal(head.begin(), head.end(), argv.begin());
        return n;
    }
    // Reads the folder's shared list so that a kept slot can show a forget.
    void keep_list() const {
        const cloud::Answer a = cloud::tasks_at(at(), folder, false);
        ASSERT_EQ((*a)["ok"], true) << *a;
        ASSERT_FALSE(cloud::testing::slot(list_key())->dirty);
    }
    std::string list_key() const { return cloud::list_key(sshd->alias(), folder); }
    bool forgotten() const { return cloud::testing::slot(list_key())->dirty; }
    hostfs::At at() const { return *hostfs::At::of(sshd->alias()); }
    std::string folder;
};

TEST_F(TaskOnHost, TheHostsCompanionGetsTheActionAndItsAnswerComesBack) {
    const Json task = {{"number", 12}, {"title", "On the host"}, {"state", "accepted"}};
    const std::string reason = "it's \"done\" $HOME; `id` ‘q’ é";
    const struct {
        const char* name;
        std::string verb;
        std::optional<bool> accept;
        std::string reason;
        Words argv;     // what the host's companion is handed
        Json entry;     // how it answers
        std::string want;
    } cases[] = {
        {"acknowledged with its task", "decide", true, "", {"tasks", "decide", "12", "--accept", "--json"},
         {{"json", th_ack({{"task", task}})}},
         Json({{"ok", true}, {"contract", "local-read/1"}, {"state", "accepted"},
               {"task", *cloud::local_task(task)}, {"change", nullptr}})
             .dump()},
        {"free text is one argument, byte for byte", "stop", std::nullopt, " " + reason + "\n",
         {"tasks", "stop", "12", "--reason", reason, "--json"},
         {{"json", th_ack({{"change", {{"state", "stopped"}}}})}},
         R"({"ok":true,"contract":"local-read/1","state":"stopped","task":null,"change":{"state":"stopped"}})"},
        {"a pickup refusal in the person's words", "verify", false, "bad",
         {"tasks", "verify", "12", "--verdict", "reject", "--findings", "bad", "--json"},
         {{"json", {{"contract", "local-read/1"}, {"error", {{"code", "forbidden"}, {"message", "Worker mode is paused"}}}}},
          {"exit", 1}},
         Json({{"ok", false}, {"code", "worker_paused"}, {"error", REFUSALS[8].error}, {"fix", REFUSALS[8].fix},
               {"said", "Worker mode is paused"}})
             .dump()},
        {"a failed run without a document", "decide", false, "", {"tasks", "decide", "12", "--decline", "--json"},
         {{"stderr", "\n  no such task  \nmore\n"}, {"exit", 1}},
         R"({"ok":false,"code":"failed","error":"no such task"})"},
        {"a clean exit is not a confirmation", "verify", true, "", {"tasks", "verify", "12", "--verdict", "accept", "--json"},
         {{"stdout_hex", "6f6bff0a"}},
         "{\"ok\":false,\"code\":\"unconfirmed\",\"error\":\"Corvex gave no tasks.ack: ok\xEF\xBF\xBD\"}"},
        {"an old companion", "decide", true, "", {"tasks", "decide", "12", "--accept", "--json"},
         {{"stderr", "error: unrecognized subcommand 'decide'"}, {"exit", 2}},
         R"({"ok":false,"code":"unsupported","error":"Needs a newer Corvex."})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json entry = c.entry;
        entry["args"] = c.argv;
        scenario(Json::array({entry}));
        keep_list();
        const std::size_t before = runs().size();
        const Json got = act(folder, sshd->alias(), c.verb, 12, c.accept, c.reason);
        EXPECT_EQ(got.dump(), c.want);
        const auto after = runs();
        ASSERT_EQ(after.size(), before + 1) << "one run on the host";
        EXPECT_EQ(after.back(), c.argv);
        EXPECT_TRUE(forgotten()) << "the folder's kept list is read afresh";
    }
}

TEST_F(TaskOnHost, AHostThatFailsAnswersFailedWithItsOwnWords) {
    scenario(Json::array({Json{{"args", {"tasks"}}, {"match", "prefix"}, {"json", th_ack(Json::object())}}}));
    keep_list();
    const Words stop12 = {"tasks", "stop"};
    // The host's file service refuses a task number it does not take; the
    // companion never runs, yet the kept list is read afresh.
    for (const std::uint64_t number : {std::uint64_t{0}, std::uint64_t{1'234'567'890}}) {
        SCOPED_TRACE(number);
        const Json got = act(folder, sshd->alias(), "stop", number, std::nullopt, "enough");
        EXPECT_EQ(got.dump(), R"({"ok":false,"code":"failed","error":"cor-vex tasks stop is not offered"})");
        EXPECT_TRUE(forgotten());
        keep_list();
    }
    EXPECT_EQ(runs_of(stop12), 0);
    EXPECT_EQ(act(folder, sshd->alias(), "stop", 999'999'999, std::nullopt, "enough")["ok"], true);
    EXPECT_EQ(runs_of(stop12), 1);

    // A folder the host does not have: nothing runs and nothing is forgotten.
    keep_list();
    EXPECT_EQ(act(folder + "/gone", sshd->alias(), "stop", 12, std::nullopt, "enough").dump(),
              R"({"ok":false,"code":"failed","error":"folder not found on the host"})");
    EXPECT_FALSE(forgotten());

    // A host that cannot be reached: its cause, cut to 300 characters.
    remote::disconnect(sshd->alias());
    hostfs::testing::reset();
    sshd->stop();
    const Json down = act(folder, sshd->alias(), "decide", 12, true, "");
    sshd->start();
    EXPECT_EQ(down["code"], "failed") << down;
    ASSERT_TRUE(down["error"].is_string()) << down;
    EXPECT_TRUE(down["error"].get<std::string>().starts_with("host unreachable: " + sshd->alias())) << down;
    EXPECT_LE(utf8::count(down["error"].get<std::string>()), 300u);
    EXPECT_FALSE(forgotten());
    EXPECT_EQ(runs_of({"tasks"}), 1);
}

TEST_F(TaskOnHost, ARateLimitedActionIsRetriedThroughTheHost) {
    // The queue's clock is the test's: whole seconds, so the wait is 0.8 of the server's.
    std::atomic<std::int64_t> ns{1'700'000'000'000'000'000};
    tasks::testing::set_clock(
        [&] { return Wall(std::chrono::duration_cast<WallClock::duration>(std::chrono::nanoseconds(ns.load()))); });
    fs::create_directories(app_data());
    (void)init(nullptr, app_data());
    const Words decide = {"tasks", "decide", "12", "--accept", "--json"};
    scenario(Json::array({Json{{"args", decide},
                               {"stderr", "HTTP 429 Too Many Requests; retry in 30\n"},
                               {"exit", 1},
                               {"then", Json::array({Json{{"json", th_ack({{"change", {{"state", "open"}}}})}}})}}}));
    const std::string given = " " + sshd->alias() + " ";
    const Json first = act(folder + "/", given, "decide", 12, true, "");
    EXPECT_EQ(first["queued"], true) << first;
    EXPECT_EQ(first["retry_in_s"], 30);
    // The same task through another spelling of its host and folder is the queued one.
    EXPECT_EQ(act(folder, sshd->alias(), "decide", 12, true, "")["retry_in_s"], 24);
    EXPECT_EQ(runs_of(decide), 1);

    ns += std::chrono::nanoseconds(25s).count();
    tasks::testing::wake();
    ASSERT_TRUE(tasks::testing::idle(60s));
    tasks::testing::set_clock({});
    EXPECT_EQ(runs_of(decide), 2);
    const auto outcomes = tasks::testing::outcomes();
    ASSERT_EQ(outcomes.size(), 1u);
    // The record keeps the host and folder as they were given.
    EXPECT_EQ(outcomes[0].dump(), Json({{"host", given}, {"cwd", folder + "/"}, {"number", 12}, {"verb", "decide"},
                                        {"accept", true}, {"ok", true}, {"given_up", false}, {"code", nullptr},
                                        {"error", nullptr}, {"state", "open"}})
                                      .dump());
}

TEST_F(TaskOnHost, PriorityIsSetOnTheHostWithoutAskingAnyService) {
    // This computer has no companion at all: a capability look would refuse.
    const Json shown = {{"number", 12}, {"state", "open"}, {"priority", "HIGH"}, {"labels", {"docs", "UI"}}};
    const Words shared = {"cloud", "tasks", "priority", "12", "--priority", "high", "--labels", "ui,docs", "--json"};
    const Words local = {"tasks", "priority", "12", "--priority", "normal", "--clear-labels", "--json"};
    scenario(Json::array({Json{{"args", shared}, {"json", th_ack({{"task", shown}})}},
                          Json{{"args", local}, {"json", th_ack({{"task", {{"number", 12}, {"priority", "high"}}}})}}}));
    keep_list();
    const Json set = set_priority(folder, sshd->alias(), false, 12, " HIGH ", Words{"UI ", "", "docs", "ui"});
    EXPECT_EQ(set["ok"], true) << set;
    EXPECT_EQ(set["confirmed"], true) << set;
    EXPECT_EQ(set["priority"], "high");
    EXPECT_EQ(runs().back(), shared);
    EXPECT_TRUE(forgotten());

    // The local form; a task that still shows the old priority is not confirmed.
    const Json unconfirmed = set_priority(folder, sshd->alias(), true, 12, "normal", Words{" "});
    EXPECT_EQ(unconfirmed["ok"], true) << unconfirmed;
    EXPECT_EQ(unconfirmed["confirmed"], false);
    EXPECT_EQ(runs().back(), local);

    // The host's service refuses the number: the change is not confirmed.
    keep_list();
    const int ran = runs_of({"cloud", "tasks", "priority"});
    EXPECT_EQ(set_priority(folder, sshd->alias(), false, 1'234'567'890, "high", std::nullopt).dump(),
              Json({{"ok", false}, {"code", "unknown"},
                    {"error", "Corvex on the host did not confirm the priority (cor-vex cloud tasks is not "
                              "offered). Look at the task before setting it again."}})
                  .dump());
    EXPECT_TRUE(forgotten());
    EXPECT_EQ(set_priority(folder + "/gone", sshd->alias(), false, 12, "high", std::nullopt).dump(),
              R"({"ok":false,"code":"failed","error":"folder not found on the host"})");
    EXPECT_EQ(runs_of({"cloud", "tasks", "priority"}), ran);
}

TEST_F(TaskOnHost, LocalTasksAreBroughtIntoTheVaultOnTheHost) {
    const Words bring = {"cloud", "link", "--vault", "team/app", "--bring-local", "--leave-unsettled-local", "--json",
                         "--project-root", folder};
    const Json rows = Json::array({Json{{"action", "propose"}, {"local_number", 3}, {"number", 7}},
                                   Json{{"action", "skip"}, {"number", 5}, {"reason", "unsettled"}}});
    const struct {
        const char* name;
        Json entry;
        std::string want;
        bool proves;  // the vault link is proven again (cloud status read on the host)
    } cases[] = {
        {"brought",
         {{"json", {{"contract", "local-read/1"}, {"bring_local", {{"tasks", rows}, {"message", " 1 task in "}}}}}},
         R"({"ok":true,"brought":[3],"skipped":[{"number":5,"why":"unsettled"}],"message":"1 task in","error":null})", true},
        {"refused",
         {{"json", {{"contract", "local-read/1"}, {"error", {{"code", "forbidden"}, {"message", "Not your vault"}}}}},
          {"exit", 1}},
         R"({"ok":false,"code":"forbidden","error":"Not your vault"})", false},
        {"an old companion", {{"stderr", "error: unknown command 'link'"}, {"exit", 2}},
         Json({{"ok", false}, {"code", "unsupported"}, {"error", kBringNeedsNewer}}).dump(), false},
        {"no answer", {{"stderr", "\n  broken pipe \n"}, {"exit", 1}}, R"({"ok":false,"error":"broken pipe","tasks":[]})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json entry = c.entry;
        entry["args"] = bring;
        scenario(Json::array({entry}));
        keep_list();
        const int proofs = runs_of({"cloud", "status"});
        EXPECT_EQ(bring_work(at(), folder, "team/app").dump(), c.want);
        EXPECT_EQ(runs_of(bring), 1);
        EXPECT_TRUE(forgotten());
        EXPECT_EQ(runs_of({"cloud", "status"}) > proofs, c.proves);
        fs::remove(host("cor-vex.log"));
    }
    // A vault name the host's service does not take: its words, and the
    // kept list is read afresh as after any run at the place.
    keep_list();
    EXPECT_EQ(bring_work(at(), folder, "team/a\tpp").dump(), R"({"ok":false,"error":"cor-vex cloud link is not offered"})");
    EXPECT_TRUE(forgotten());
    keep_list();
    EXPECT_EQ(bring_work(at(), folder + "/gone", "team/app").dump(),
              R"({"ok":false,"error":"folder not found on the host"})");
    EXPECT_EQ(bring_work(at(), folder, "app").dump(), Json({{"ok", false}, {"error", kNotLinked}}).dump());
    EXPECT_FALSE(forgotten());
    EXPECT_EQ(runs_of({"cloud", "link"}), 0);
}

}  // namespace
}  // namespace corvex::tasks
