// Answer cases of landing client (support/answer_cases.hpp).
#include <nlohmann/json.hpp>

#include "support/answer_cases.hpp"
#include "support/fake_landing_host.hpp"

namespace corvex::test {
namespace {

// The Landing host's state on this computer: project "web" with requests !3
// and !7 waiting, whose changes both touch src/db.rs.
void landing_overlap(AnswerPlace& place) {
    write_file(place.data() / "queue/etc/corvex-host.toml", "state_dir = \"" + (place.root() / "landing").string() + "\"\n");
    const Json queue = Json::array({{{"number", 3}, {"state", "waiting"}, {"head_sha", "1a2b3c4"},
                                     {"web_url", "https://example.com/web/merge_requests/3"}},
                                    {{"number", 7}, {"state", "waiting"}, {"head_sha", "9f8e7d6"}}});
    const Json claims = Json::array({{{"kind", "conflict"}, {"a", 3}, {"b", 7}, {"units", {"src/db.rs"}}}});
    write_file(place.root() / "landing/status.json",
               Json{{"v", 1}, {"projects", Json::array({{{"name", "web"}, {"queue", queue}, {"claims", claims}}})}}.dump());
}

// The Landing host of this computer serving project "app" (a GitHub
// project) with no land yet; the place ends it with the case.
void landing_host(AnswerPlace& place) {
    const fs::path state = place.root() / "landing-state";
    write_file(place.data() / "queue/etc/corvex-host.toml", "state_dir = \"" + state.string() + "\"\n");
    place.landing().scenario({{"token", FakeLandingHost::token()},
                              {"projects", {{{"name", "app"}, {"forge", "github"}, {"target_branch", "main"}}}},
                              {"lands", Json::array()}});
    ASSERT_NE(place.landing().run(state), 0) << "the fake Landing host did not start";
}

// Landing is set up on this computer, but its host is not running.
void landing_down(AnswerPlace& place) {
    write_file(place.data() / "queue/etc/corvex-host.toml",
               "state_dir = \"" + (place.root() / "landing-state").string() + "\"\n");
    write_file(place.root() / "landing-state/api/addr", "127.0.0.1:9\n");
    write_file(place.root() / "landing-state/api/token", FakeLandingHost::token() + "\n");
}

constexpr const char* kTaskLand = R"({"tasks": [{"id": "t1", "number": 42, "url": "https://github.com/o/app/pull/42"}]})";

const AnswerCases g_landing_more_cases{{
    // Request !3 of the status read first.
    {.command = "landing_task", .payload = R"({"number": 3})", .name = "queued", .before = {{"landing_status"}},
     .prepare = landing_overlap},
    {.command = "weave_task_lands", .payload = kTaskLand, .name = "read", .prepare = landing_host},
    {.command = "weave_task_lands", .payload = kTaskLand, .name = "host_down", .prepare = landing_down},
}};

const AnswerCases g_landing_cases{{
    {.command = "landing_status"},
    {.command = "weave_task_lands", .payload = R"({"tasks": []})"},
    {.command = "landing_hotspots", .payload = R"({"works": []})"},
    {.command = "landing_source"},
    {.command = "landing_source_set"},
    {.command = "landing_task", .payload = R"({"number": 1})"},
    {.command = "landing_answer", .payload = R"({"id": "landing-overlap-web-3-7", "choice": "open-both"})",
     .prepare = landing_overlap},
    {.command = "landing_open", .payload = R"({"id": "landing-overlap-web-3-7", "number": 3})",
     .prepare = [](AnswerPlace& place) {
         landing_overlap(place);
         link_fake(place, "xdg-open");
     }},
    {.command = "weave_land",
     .payload = R"({"task": "t1", "number": 42, "headSha": "0123456789abcdef0123456789abcdef01234567",
                    "url": "https://github.com/o/app/pull/42"})",
     .prepare = landing_host},
    // The host takes the request and answers its land as superseded at once
    // (a newer request for the change came first): no land stands for it.
    {.command = "weave_land",
     .payload = R"({"task": "t1", "number": 42, "headSha": "0123456789abcdef0123456789abcdef01234567",
                    "url": "https://github.com/o/app/pull/42"})",
     .name = "superseded",
     .prepare = [](AnswerPlace& place) {
         landing_host(place);
         place.landing().scenario({{"token", FakeLandingHost::token()},
                                   {"projects", {{{"name", "app"}, {"forge", "github"}, {"target_branch", "main"}}}},
                                   {"lands", Json::array()},
                                   {"land", {{"id", "L1"}, {"project", "app"}, {"number", 42}, {"state", "superseded"},
                                             {"head_sha", "0123456789abcdef0123456789abcdef01234567"},
                                             {"task", "code:t1"}}}});
     }},
}};

}  // namespace
}  // namespace corvex::test
