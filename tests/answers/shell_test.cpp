// Answer cases of the app shell's commands (support/answer_cases.hpp).
#include <nlohmann/json.hpp>

#include "orchestrator/caller.hpp"
#include "orchestrator/queen.hpp"
#include "support/answer_cases.hpp"

namespace corvex::test {
namespace {

// A session of this app asks for a secret, as its tool call does through the
// endpoint; the app first asks the front end about the caller ("$CHECK" its
// question id). The request waits for the person's answer in the background.
void secret_requested(AnswerPlace& place) {
    place.background([&place] {
        caller::Caller worker;
        worker.session = "sweep-1";
        worker.kind = caller::Kind::Worker;
        (void)queen::call_frontend(&place.app(), "cloud_request_secret",
                                   Json{{"name", "SWEEP_TOKEN"}, {"purpose", "The sweep's build reads it."}}, worker);
    });
    place.set("CHECK", place.event("secret-check")["id"].dump());
}

// The update guard's record, as an update from or back to this version
// leaves it.
void update_record(AnswerPlace& place, const std::string& from, const std::string& to, const std::string& phase,
                   Json skip = nullptr) {
    write_file(place.data() / "update/guard.json",
               Json{{"from", from}, {"to", to}, {"target", "/opt/corvex/corvex"},
                    {"kept", (place.data() / "update/kept/corvex").string()}, {"phase", phase}, {"pid", nullptr},
                    {"why", phase == "rolled_back" ? Json("The new version did not start.") : Json(nullptr)},
                    {"skip", std::move(skip)}, {"attach", false}}
                   .dump());
}

const AnswerCases g_update_cases{{
    {.command = "update_confirm", .name = "updated",
     .prepare = [](AnswerPlace& p) { update_record(p, "0.0.1", CORVEX_VERSION, "started"); }},
    {.command = "update_confirm", .name = "rolled_back",
     .prepare = [](AnswerPlace& p) { update_record(p, CORVEX_VERSION, "99.0.0", "rolled_back"); }},
    {.command = "update_skipped", .name = "one_skipped",
     .prepare = [](AnswerPlace& p) { update_record(p, "0.0.1", CORVEX_VERSION, "reported", "99.0.0"); }},
}};

const AnswerCases g_shell_cases{{
    {.command = "update_keep", .payload = R"({"to": "0.6.0"})"},
    {.command = "code_quit"},
    {.command = "code_unsaved", .payload = R"({"n": 2})"},
    {.command = "dock_badge", .payload = R"({"count": 3})"},
    {.command = "quick_look_close"},
    {.command = "restart_app"},
    {.command = "update_confirm"},
    {.command = "update_skipped"},
    {.command = "window_ground", .payload = R"({"light": true})"},
    // The person denies the card ("$CARD" its id); the request then ends.
    {.command = "secret_answer",
     .payload = R"({"id": $CARD, "answer": {"allow": false}})",
     .before = {{.command = "queen_reply",
                 .payload = R"({"id": $CHECK, "result": {"label": "Build", "project": "$REPO", "trusted": false}})",
                 .after = [](AnswerPlace& place) { place.set("CARD", place.event("secret-request")["id"].dump()); }}},
     .during = secret_requested},
}};

}  // namespace
}  // namespace corvex::test
