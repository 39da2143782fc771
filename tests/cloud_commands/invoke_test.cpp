// The cloud, task and workspace commands end to end: each family through the
// developer tool `invoke` (the real dispatcher and application state in a
// process of its own) with the shared fake companion on the login PATH.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "../companion/companion_fixture.hpp"
#include "platform/off_main.hpp"
#include "support/build_paths.hpp"

namespace corvex::cloud_commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Words = std::vector<std::string>;

struct Ran {
    // Stays -1 when the tool could not be run or did not finish, so neither an expected 0 nor an
    // expected 1 can match by accident.
    int code = -1;
    Json answer;          // the answer (exit 0)
    std::string refused;  // the rejection (exit 1)
};

// A test sets a scenario for the fake companion, runs commands with ok() or call(), and then reads
// from `fake` what the companion was asked. The base SetUp has to come first, because the folders
// used here and the fake itself belong to the base class.
class SurfaceInvoke : public test::CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        // The system profile sets PATH afresh for a login shell.
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        // A plain folder outside the home folder, so a command that falls back to the home folder
        // can be told from one that used its `cwd`.
        project = (root() / "project").string();
        fs::create_directories(project);
        fs::create_directories(state());
    }
    // Passed as --data-dir to each call of a test. The calls are separate processes, so what one
    // of them leaves for the next has to be on disk.
    fs::path state() const { return root() / "invoke-state"; }

    // One command in a process of its own, over the same data folder.
    Ran call(const std::string& name, const Json& args) const {
        // The tool is looked for beside the application's binary. The arguments travel as one word
        // of JSON; a command without arguments gets `{}`, from Json::object().
        process::Command tool((fs::path(CORVEX_BINARY).parent_path() / "invoke").string(),
                              {"--data-dir", state().string(), name, args.dump()});
        // A run that cannot start or exceeds 90 seconds is recorded with ADD_FAILURE, because the
        // ASSERT macros cannot be used in a function that returns a value. The caller then gets a
        // Ran with code -1.
        auto out = off_main::output_within(std::move(tool), 90s);
        Ran r;
        if (!out) {
            ADD_FAILURE() << name << ": " << out.error().message;
            return r;
        }
        r.code = out->status.code;
        if (r.code == 0) {
            // Events come first, one line each; the answer is the last line.
            std::string text = out->out;
            while (!text.empty() && text.back() == '\n') text.pop_back();
            // The trailing newlines must be gone by now, or the last line would be empty. For
            // "event\n{\"ok\":true}\n" the search finds the break after `event` and the answer
            // starts right behind it; with no break left, the whole text is the answer.
            const auto nl = text.rfind('\n');
            // With exceptions off, text that is not JSON gives a discarded value instead of
            // throwing, and the caller's own comparison then reports it.
            r.answer = Json::parse(nl == std::string::npos ? text : text.substr(nl + 1), nullptr, false);
        } else {
            // Any exit code other than 0 lands here, not just 1, so a test that expects a
            // rejection checks the code too. Newlines at the end are dropped so that the message
            // can be compared whole.
            r.refused = out->err;
            while (!r.refused.empty() && r.refused.back() == '\n') r.refused.pop_back();
        }
        return r;
    }
    // For commands that must exit 0. That says nothing about the `ok` member: a refusal such as a
    // missing folder is also an answer with exit 0. A failed expectation does not stop the test,
    // and the value returned is then null.
    Json ok(const std::string& name, const Json& args) const {
        const Ran r = call(name, args);
        EXPECT_EQ(r.code, 0) << name << ": " << r.refused;
        return r.answer;
    }

    std::string project;
};

// The two boards use different numbers, 12 and 3, so a command that read the wrong one would show
// it.
Json board() {
    return {{"shared", Json::array({Json{{"number", 12}, {"title", "Ship the release"}, {"state", "open"}}})},
            {"local", Json::array({Json{{"number", 3}, {"title", "Tidy the notes"}, {"state", "open"}}})}};
}

TEST_F(SurfaceInvoke, ListShowAndProposeHere) {
    fake->scenario({{"tasks", board()}});
    const Json shared = ok("cloud_tasks", {{"cwd", project}});
    ASSERT_EQ(shared["ok"], true) << shared;
    // This has to stop the test on failure, because reading element 0 of an empty constant array
    // is undefined.
    ASSERT_EQ(shared["tasks"].size(), 1u) << shared;
    EXPECT_EQ(shared["tasks"][0]["number"], 12);
    EXPECT_EQ(shared["tasks"][0]["title"], "Ship the release");

    // The number is looked up on the same shared board, so the title must agree with the list
    // above.
    const Json one = ok("cloud_task_show", {{"cwd", project}, {"number", 12}});
    ASSERT_EQ(one["ok"], true) << one;
    EXPECT_EQ(one["task"]["title"], "Ship the release");

    const Json local = ok("local_tasks", {{"cwd", project}});
    ASSERT_EQ(local["ok"], true) << local;
    ASSERT_EQ(local["tasks"].size(), 1u) << local;
    EXPECT_EQ(local["tasks"][0]["number"], 3);

    // Words the shell would take apart reach the companion as they were typed.
    const std::string title = "Fix 'quotes' & $HOME";
    EXPECT_EQ(ok("cloud_task_propose", {{"cwd", project}, {"title", title}, {"acceptance", "it works"}}),
              "Proposed: " + title);
    // runs() holds the argument words of each run and back() is the latest. No goal was given, so
    // the flag is left out altogether instead of being sent empty; the local proposal below has
    // one, between title and acceptance.
    EXPECT_EQ(fake->runs().back(), (Words{"cloud", "tasks", "propose", "--title", title, "--acceptance", "it works"}));
    EXPECT_EQ(ok("local_task_propose", {{"cwd", project}, {"title", "Local one"}, {"goal", "g"}, {"acceptance", "a"}}),
              "Proposed: Local one");
    EXPECT_EQ(fake->runs().back(),
              (Words{"tasks", "propose", "--title", "Local one", "--goal", "g", "--acceptance", "a"}));

    // Four characters, one below the minimum. This is a rejection with exit 1, unlike the missing
    // folder below, which is an answer.
    const Ran short_title = call("cloud_task_propose", {{"cwd", project}, {"title", "abcd"}, {"acceptance", "a"}});
    EXPECT_EQ(short_title.code, 1);
    EXPECT_EQ(short_title.refused, "A task needs a title (5 characters or more) and acceptance criteria.");

    // Comparing the dumped text fixes the order of the members as well as their values. The empty
    // `tasks` is part of the form, so a reader of the list finds an array here too.
    const Json gone = ok("cloud_tasks", {{"cwd", (root() / "nowhere").string()}});
    EXPECT_EQ(gone.dump(), R"({"ok":false,"error":"folder not found","tasks":[]})");
}

TEST_F(SurfaceInvoke, WorkerStatusAndResume) {
    // The plain status and the one with --json are separate entries, since the text carries the
    // mode and the vault count while the JSON carries the capability.
    fake->scenario(Json{{"cli",
                         {{{"args", {"cloud", "worker", "resume"}}, {"stdout", "resumed\n"}},
                          {{"args", {"cloud", "worker", "status"}}, {"stdout", "Worker mode: active\nOpted in: 2 vaults\n"}},
                          {{"args", {"cloud", "worker", "status", "--json"}},
                           {"json", {{"capabilities", {{"worker_on", true}}}}}}}}});
    const Json state = ok("worker_state", Json::object());
    EXPECT_EQ(state["state"], "active") << state;
    // Taken as a number from the line "Opted in: 2 vaults".
    EXPECT_EQ(state["vaults"], 2);
    // A successful resume answers with the worker's state, not with the companion's "resumed".
    const Json resumed = ok("worker_resume", Json::object());
    EXPECT_EQ(resumed["state"], "active") << resumed;
    // front() is the first run of the whole test, so this looks at worker_state above and not at
    // the resume.
    EXPECT_EQ(fake->runs().front(), (Words{"cloud", "worker", "status"}));
    // Without a folder the state is read in the home folder.
    EXPECT_EQ(fake->run_entries().front()["cwd"], home().string());
    EXPECT_EQ(fake->count({"cloud", "worker", "resume"}), 1);

    // This replaces the earlier scenario. The companion now fails with a blank line ahead of its
    // message on stderr; the answer carries the message without the blank line, and the command
    // still exits 0.
    fake->scenario(Json{{"cli",
                         {{{"args", {"cloud", "worker", "resume"}}, {"stderr", "\nPickup is off for this vault.\n"},
                           {"exit", 1}}}}});
    EXPECT_EQ(ok("worker_resume", Json::object()).dump(),
              R"({"ok":false,"code":"failed","error":"Pickup is off for this vault."})");
}

TEST_F(SurfaceInvoke, TheOrchestratorsVaultStateWithAndWithoutALinkFile) {
    fake->scenario({{"cli",
                     {{{"args", {"cloud", "status", "--json"}},
                       {"json", {{"connected", true}, {"available", true}, {"user", {{"id", "u"}}}}}},
                      {{"args", {"cloud", "status"}}, {"stdout", "Workspace: W\n"}}}}});
    // The folder sits inside the data folder given to the tool and is at first empty: no link file
    // and no .git.
    const fs::path queen = state() / "queen";
    fs::create_directories(queen);
    Json got = ok("queen_vault_state", {{"force", true}});
    Words keys;
    // Json keeps its members in the order they were added, so the list of keys can be compared as
    // a sequence.
    for (const auto& [k, v] : got.items()) keys.push_back(k);
    // The service's own document, passed on unchanged: `plan` is one of the
    // status members it copies.
    EXPECT_EQ(keys, (Words{"ok", "error", "connected", "workspace", "plan", "last_contact", "project", "capture",
                           "linked", "identity", "folder"}));
    EXPECT_EQ(got["ok"], true) << got;
    EXPECT_EQ(got["workspace"], "W");
    // An unlinked folder is null here, not an empty string or a missing member.
    EXPECT_EQ(got["linked"], nullptr);
    EXPECT_EQ(got["identity"], false);
    EXPECT_EQ(got["folder"], queen.string());

    test::write_file(queen / ".cor-vex-cloud.json", R"({"repo":{"ns":"team","name":"queen"}})");
    // The link file and .git are both in place before the next call, so `linked` and `identity`
    // change together in one answer.
    fs::create_directories(queen / ".git");
    got = ok("queen_vault_state", Json::object());
    // Without a `vault` member the name is built from the repo: ns "team" and name "queen" give
    // "team/queen".
    EXPECT_EQ(got["linked"], "team/queen");
    EXPECT_EQ(got["identity"], true);
    // With both members present `vault` wins: the answer is "team/v", not "a/b".
    test::write_file(queen / ".cor-vex-cloud.json", R"({"vault":"team/v","repo":{"ns":"a","name":"b"}})");
    EXPECT_EQ(ok("queen_vault_state", Json::object())["linked"], "team/v");
}

TEST_F(SurfaceInvoke, TheCompanionsVersionLineThroughTheLoginShell) {
    // The notice also mentions cor-vex, so finding the name somewhere in a line is not enough to
    // pick it. The version line is taken in its own upper case, without the two spaces and the
    // carriage return at its end.
    fake->scenario({{"cli",
                     {{{"args", {"--version"}},
                       {"stdout", "Notice: a newer cor-vex is out\n\nCOR-VEX 2.4.1 (abc)  \r\nupdate check skipped\n"}}}}});
    EXPECT_EQ(ok("instance_version", Json::object()), "COR-VEX 2.4.1 (abc)");

    // The line itself would do, but the companion exits with 1, and its output then counts for
    // nothing.
    fake->scenario({{"cli", {{{"args", {"--version"}}, {"stdout", "cor-vex 2.4.1\n"}, {"exit", 1}}}}});
    const Ran failed = call("instance_version", Json::object());
    EXPECT_EQ(failed.code, 1);
    EXPECT_EQ(failed.refused, "cor-vex not found on the login PATH");

    // Here the exit code is fine but no line names the companion, which ends in the same
    // rejection.
    fake->scenario({{"cli", {{{"args", {"--version"}}, {"stdout", "2.4.1\n"}}}}});
    EXPECT_EQ(call("instance_version", Json::object()).refused, "cor-vex not found on the login PATH");
}


TEST_F(SurfaceInvoke, PriorityWithAndWithoutTheCapability) {
    // What the fake prints once a priority has been set; the command's answer takes its `priority`
    // from a successful exchange like this.
    const Json ack = {{"contract", "local-read/1"},
                      {"kind", "tasks.ack"},
                      {"task", {{"number", 12}, {"title", "t"}, {"state", "open"}, {"priority", "high"}}}};
    // Only the commands the service offers change between the two halves. The entry for setting a
    // priority matches by prefix, so it would answer whatever number and flags follow, and the
    // refusal in the first half cannot come from a missing entry.
    const auto scenario = [&](const Json& commands) {
        fake->scenario(Json{
            {"service", {{"capabilities", {{"kind", "capabilities"}, {"routes", Json::array()}, {"commands", commands}}}}},
            {"cli", {{{"args", {"cloud", "tasks", "priority"}}, {"match", "prefix"}, {"json", ack}},
                     {{"args", {"tasks", "list", "--json"}},
                      {"json", {{"contract", "local-read/1"}, {"tasks", Json::array()}}}}}}});
    };
    // The priority is deliberately untidy: " HIGH " must reach the companion as "high", trimmed
    // and in lower case.
    const Json ask = {{"cwd", project}, {"local", false}, {"number", 12}, {"priority", " HIGH "}, {"labels", {"ui"}}};

    // A service whose capabilities do not offer it: nothing is sent.
    scenario({{"cloud.tasks", {"list", "show"}}});
    (void)fake->start_service();
    EXPECT_EQ(ok("task_priority", ask).dump(),
              R"({"ok":false,"code":"unsupported","error":"Setting priority needs a newer Corvex."})");
    // The count is for the exact words a successful call would send, the same ones the second half
    // finds as the last run.
    EXPECT_EQ(fake->count({"cloud", "tasks", "priority", "12", "--priority", "high", "--labels", "ui", "--json"}), 0);
    const Json before = ok("task_caps", Json::object());
    EXPECT_EQ(before["priority"].dump(), R"({"cloud":null,"local":null})");
    EXPECT_EQ(before["priority_why"], "version");

    // Offered for shared tasks (the capabilities are read afresh each run).
    scenario({{"cloud.tasks", {"list", {{"verb", "priority"}, {"via", {"cli"}}}}}});
    // The service now lists `priority` as an object with its own `via`, next to `list` as a bare
    // word; both shapes may stand in one array. The same request as before goes through.
    const Json set = ok("task_priority", ask);
    EXPECT_EQ(set["ok"], true) << set;
    EXPECT_EQ(set["priority"], "high");
    EXPECT_EQ(fake->runs().back(), (Words{"cloud", "tasks", "priority", "12", "--priority", "high", "--labels", "ui", "--json"}));
    const Json after = ok("task_caps", Json::object());
    // The value names the way to do it, taken from `via`, where null above meant that there was
    // none.
    EXPECT_EQ(after["priority"]["cloud"], "cli") << after;
    // The reason is still given although the shared side is now offered.
    EXPECT_EQ(after["priority_why"], "version");
}

TEST_F(SurfaceInvoke, BringThenTheVaultIsProven) {
    // The exact words of a bring. The project folder goes along as a flag as well.
    const Words bring = {"cloud", "link", "--vault", "team/app", "--bring-local", "--leave-unsettled-local",
                         "--json", "--project-root", project};
    // The status answers are the same in both halves and only the bring's answer varies, so a
    // proof that appears or stays away is due to the bring alone.
    const auto scenario = [&](const Json& answer) {
        fake->scenario({{"cli",
                         {{{"args", bring}, {"json", answer}},
                          {{"args", {"cloud", "status", "--json"}},
                           {"json", {{"connected", true}, {"available", true}, {"user", {{"id", "u"}}},
                                     {"url", "https://cloud.example/app"}}}},
                          {{"args", {"cloud", "status"}}, {"stdout", "Project: app \u2192 team/app (shared)\n"}}}}});
    };
    // The proofs are looked for under app_data(), not in the folder that the tool gets as
    // --data-dir.
    const fs::path proofs = app_data() / "vault-clouds.json";

    // A bring that did not go tries no proof.
    scenario({{"contract", "local-read/1"}, {"error", {{"code", "forbidden"}, {"message", "Not in this vault."}}}});
    // The code and message inside the companion's `error` object are lifted to the top level of
    // the answer.
    EXPECT_EQ(ok("task_bring", {{"cwd", project}, {"vault", "team/app"}}).dump(),
              R"({"ok":false,"code":"forbidden","error":"Not in this vault."})");
    EXPECT_EQ(fake->count({"cloud", "status", "--json"}), 0);
    EXPECT_FALSE(fs::exists(proofs));

    scenario({{"contract", "local-read/1"},
              {"bring_local",
               {{"tasks", Json::array({Json{{"action", "propose"}, {"local_number", 3}},
                                       Json{{"action", "skip"}, {"number", 4}, {"reason", "done"}}})},
                {"message", "Brought 1 task."}}}});
    // The first call left the host out and this one names "local"; both run the same companion
    // command.
    const Json brought = ok("task_bring", {{"cwd", project}, {"host", "local"}, {"vault", "team/app"}});
    EXPECT_EQ(brought["ok"], true) << brought;
    // Of the two entries only the proposed one counts, by its local number 3. The skipped number 4
    // is left out.
    EXPECT_EQ(brought["brought"].dump(), "[3]");
    // Counts run on across scenarios: one bring from the refused half and one from this half.
    EXPECT_EQ(fake->count(bring), 2);
    EXPECT_EQ(fake->count({"cloud", "status", "--json"}), 1) << "the proof reads the status afresh";
    // Checked before the file is read, so that a missing proof fails here and not as an empty text
    // below.
    ASSERT_TRUE(fs::exists(proofs));
    EXPECT_NE(test::read_file(proofs).find("\"team/app\""), std::string::npos) << test::read_file(proofs);
}

TEST_F(SurfaceInvoke, CapabilitiesOfACompanionWithAndWithoutLocalTasks) {
    const Words probe = {"tasks", "list", "--json"};
    // One list serves for both sides: the local verbs here and the cloud verbs after the companion
    // is replaced.
    const Json verbs = {"list", "show", "propose", "claim", "update", "submit", "release", "decide", "verify", "stop"};
    fake->scenario(Json{{"cli", {{{"args", probe}, {"json", {{"contract", "local-read/1"}, {"tasks", Json::array()}}}}}}});
    // A successful probe is enough for the full list of local verbs, even though the list of tasks
    // in it is empty.
    const Json offered = ok("task_caps", Json::object());
    EXPECT_EQ(offered["local"], verbs) << offered;
    EXPECT_EQ(fake->run_entries().back()["cwd"], home().string()) << "the probe runs in the home folder";

    // A replaced, older companion: no local tasks.
    fake->scenario(Json{{"cli", {{{"args", probe}, {"stdout", "error: unknown command 'tasks'"}, {"exit", 2}}}}});
    // The new program is the fake's own source with one more line, so its content differs from
    // before while it goes on answering from the scenario.
    const std::string body = test::read_file(test::FakeCorvex::source());
    fs::remove(fake->program());
    test::write_file(fake->program(), body + "\n# replaced\n");
    // The file has just been written anew and must be made executable, or the probe could not run
    // it.
    fs::permissions(fake->program(), fs::perms::owner_all);
    const Json old = ok("task_caps", {{"force", true}});
    EXPECT_EQ(old["local"], nullptr) << old;
    EXPECT_EQ(old["priority"]["local"], nullptr);
    // Losing the local tasks leaves the cloud verbs as they were.
    EXPECT_EQ(old["cloud"], verbs);
    // One probe for each of the two calls, which shows that the second answer came from asking
    // again.
    EXPECT_EQ(fake->count(probe), 2);
}

}  // namespace
}  // namespace corvex::cloud_commands
