// Answer cases of team keys and signed team actions (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cloud/cloud.hpp"
#include "support/fake_corvex.hpp"

namespace corvex::test {
namespace {

const AnswerCases g_team_sign_refused_cases{{
    // The team's copy moved on since this plan was read.
    {.command = "plan_publish",
     .payload = R"({"projectRoot": "$REPO", "body": {"title": "Plan", "goal": "Goal", "sessions": []}, "idempotencyKey": "01234567-89ab-cdef-0123-456789abcdef"})",
     .name = "refused",
     .prepare =
         [](AnswerPlace& p) {
             p.companion().scenario({{"cli",
                                      {{{"args", {"cloud", "plan", "publish", "--json"}},
                                        {"json", {{"ok", false}, {"code", "version_conflict"},
                                                  {"error", "The plan changed since it was read."},
                                                  {"current_version", 2}}},
                                        {"exit", 1}}}}});
         }},
}};

// The team's plan updates for the project, as the companion's command line
// prints them: one plan, and one release offered of its version 1 to agent
// "a-1" for every slot.
Json plan_updates_doc(const AnswerPlace& p) {
    return {{"contract", "local-read/1"},
            {"kind", "cloud.plan.updates"},
            {"project_root", p.repo().string()},
            {"plans", Json::array({{{"id", "plan_0123456789ab"}, {"version", 1}, {"title", "Plan"}}})},
            {"offers", Json::array({{{"plan_id", "plan_0123456789ab"}, {"version", 1}, {"agent_id", "a-1"},
                                     {"release_id", std::string(64, 'a')}, {"goal", "Ship it."},
                                     {"brief", nullptr}}})}};
}

std::vector<std::string> plan_updates_args(const AnswerPlace& p) {
    return {"cloud", "plan", "updates", "--json", "--project-root", p.repo().string()};
}

// Waits until the companion's run writes to the FIFO `path`, as its
// "announce_file" does when it starts; false when none does within a minute.
bool run_started(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    const bool started = ::poll(&ready, 1, 60'000) == 1;
    ::close(fd);
    return started;
}

// The person's account as the companion's status shows it: "u-a" first
// (the read before the plans), then "u-b" and "u-a" again, one switch during
// each of the two reads of the project's plans.
void accounts_switch_during_the_read(AnswerPlace& p) {
    auto status = [](const char* user) {
        return Json{{"connected", true}, {"available", true}, {"user", {{"id", user}}}};
    };
    const fs::path first = p.root() / "plans-read-1", second = p.root() / "plans-read-2";
    for (const fs::path& fifo : {first, second}) ::mkfifo(fifo.c_str(), 0600);
    const fs::path open_first = p.root() / "plans-go-1", open_second = p.root() / "plans-go-2";
    Json read = {{"args", plan_updates_args(p)}, {"json", plan_updates_doc(p)}};
    Json later = read;
    read["announce_file"] = first.string();
    read["await_file"] = open_first.string();
    later["announce_file"] = second.string();
    later["await_file"] = open_second.string();
    read["then"] = Json::array({later});
    p.companion().scenario(
        {{"cli", {{{"args", {"cloud", "status", "--json"}}, {"json", status("u-a")},
                   {"then", Json::array({{{"json", status("u-b")}}, {{"json", status("u-a")}}})}},
                  read}}});
    p.background([first, second, open_first, open_second] {
        for (const auto& [started, gate] : {std::pair{first, open_first}, std::pair{second, open_second}}) {
            const bool seen = run_started(started);
            EXPECT_TRUE(seen) << "the plans were not read";
            // A status read of this computer shows the other account.
            if (seen) (void)cloud::status(std::nullopt, true);
            write_file(gate, "");
        }
    });
}

const AnswerCases g_team_plan_cases{{
    // The person switched accounts while the plans were read, and again while
    // they were read once more: what was read is nobody's.
    {.command = "plan_updates", .payload = R"({"projectRoot": "$REPO"})", .name = "account_changed",
     .before = {{"cloud_status", R"({"force": true})"}}, .during = accounts_switch_during_the_read},
    {.command = "plan_updates", .payload = R"({"projectRoot": "$REPO"})", .name = "read",
     .prepare =
         [](AnswerPlace& p) {
             p.companion().scenario({{"cli", {{{"args", plan_updates_args(p)}, {"json", plan_updates_doc(p)}}}}});
         }},
    // The companion refuses: no plans for this project.
    {.command = "plan_updates", .payload = R"({"projectRoot": "$REPO"})", .name = "refused",
     .prepare =
         [](AnswerPlace& p) {
             p.companion().scenario(
                 {{"cli", {{{"args", plan_updates_args(p)},
                            {"json", {{"contract", "local-read/1"}, {"kind", "error"},
                                      {"error", {{"code", "not_linked"}, {"message", "No team for this project."}}}}},
                            {"exit", 1}}}}});
         }},
    // The release the companion offers, confirmed as offered.
    {.command = "plan_release",
     .payload = R"({"projectRoot": "$REPO", "planId": "plan_0123456789ab", "version": 1, "directive": "plan_0123456789ab:1:all", "agentId": "a-1", "goal": "Ship it."})",
     .name = "released",
     .prepare =
         [](AnswerPlace& p) {
             p.companion().scenario(
                 {{"cli", {{{"args", plan_updates_args(p)}, {"json", plan_updates_doc(p)}},
                           {{"args", {"cloud", "plan", "release", "--json"}}, {"json", {{"ok", true}, {"released", true}}}}}},
                  {"service", {{"capabilities", {{"kind", "capabilities"}, {"routes", Json::array()},
                                                 {"commands", {{"cloud.plan", {"release"}}}}}}}}});
             p.companion().start_service();
         }},
}};

const AnswerCases g_team_sign_cases{{
    {.command = "plan_release", .payload = R"({"projectRoot": "$REPO", "planId": "sweep", "version": 1, "directive": "sweep", "agentId": "sweep", "goal": "sweep"})"},
    {.command = "plan_send_offered"},
    {.command = "plan_updates", .payload = R"({"projectRoot": "$REPO"})"},
    {.command = "task_propose_signed", .payload = R"({"cwd": "$REPO", "title": "sweep", "acceptance": "sweep"})"},
    {.command = "worker_turn_on_signed", .payload = R"({"cwd": "$REPO", "vaults": []})"},
    // The turn-on signed with this computer's pickup key, which the team verifies.
    {.command = "worker_turn_on_signed",
     .payload = R"({"cwd": "$REPO", "vaults": ["0123456789abcdef0123456789abcdef"], "dailyBudget": {"tasks": 3}})",
     .name = "verified", .prepare = [](AnswerPlace& p) { signing_team(p, Json::array()); }},
    {.command = "plan_publish",
     .payload = R"({"projectRoot": "$REPO", "body": {"title": "Plan", "goal": "Goal", "sessions": []}, "idempotencyKey": "01234567-89ab-cdef-0123-456789abcdef"})",
     .prepare =
         [](AnswerPlace& p) {
             p.companion().scenario({{"cli",
                                      {{{"args", {"cloud", "plan", "publish", "--json"}},
                                        {"json",
                                         {{"ok", true}, {"plan_id", "plan_0123456789ab"}, {"version", 1},
                                          {"content_sha256", "sha256:" + std::string(64, 'e')}}}}}}});
         }},
}};

}  // namespace
}  // namespace corvex::test
