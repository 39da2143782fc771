// Answer cases of the bus, usage, transcript and media surface
// (support/answer_cases.hpp). Most of them read a conversation of the small
// project, written where the agent keeps its transcripts, so that the answers
// carry rows and not only their empty forms.
#include <string>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "session_data/reader.hpp"
#include "support/answer_cases.hpp"
#include "support/fake_claude.hpp"
#include "support/fake_corvex.hpp"
#include "support/sshd.hpp"

namespace corvex::test {
namespace {

// One id holds the conversation together: it is the `sessionId` of each line, the name of the
// .jsonl file, the name of the folder with the helper's transcript, and what `with_sid` puts into
// the payloads. The rows named none_kept ask with another id and write no conversation.
constexpr const char* kSurfaceSid = "5d1c0a2e-0000-4000-8000-00000000a001";

// `text` with "$SID" standing for the conversation's session id.
std::string with_sid(std::string text) {
    // Each search starts at the place just replaced, which works because the id holds no "$SID"
    // itself. The 4 is the length of the mark. A longer mark that begins with these four
    // characters would be replaced as well, while others such as "$REPO" stay in the text.
    for (std::size_t at = text.find("$SID"); at != std::string::npos; at = text.find("$SID", at))
        text.replace(at, 4, kSurfaceSid);
    return text;
}

// Writes one JSON value to a line, as a .jsonl transcript needs. `dump()` without an indent puts
// no line breaks between members and writes a newline inside a string as an escape, so an entry
// cannot spread over two lines. The last entry ends with a newline too, and an empty list gives an
// empty text.
std::string surface_jsonl(const std::vector<Json>& lines) {
    std::string out;
    for (const Json& l : lines) out += l.dump() + "\n";
    return out;
}

// A conversation in the project: a request, an edit of src/main.ts with its
// result, a reply with token usage, and one helper agent with its own
// transcript.
void write_conversation(AnswerPlace& place) {
    const std::string cwd = place.repo().string();
    // The folder's name is derived from the project's path with the reader's own `slug`, as the
    // place lies at a path known only when the case runs. The same `cwd` goes into each line, so
    // the folder and the lines name one project.
    const fs::path folder = place.home() / ".claude" / "projects" / session_data::slug(cwd);
    // The same counts stand on each assistant line. The main file has four of them (a1 to a4),
    // which add up to 4 x 120 = 480 input, 160 output and 40 cache-read tokens; the helper's
    // single reply adds 120, 40 and 10. Another assistant line, or another number here, changes
    // these sums.
    const Json usage = {{"input_tokens", 120}, {"output_tokens", 40}, {"cache_read_input_tokens", 10},
                        {"cache_creation_input_tokens", 0}};
    // Makes the members that all lines share. `parentUuid` is left to the caller because the first
    // line of a transcript has none, and so is `message`. The helper's lines are made here too and
    // thus carry the main conversation's session id.
    auto common = [&](const char* type, const char* uuid, const char* ts) {
        return Json{{"type", type}, {"uuid", uuid}, {"timestamp", ts}, {"cwd", cwd}, {"sessionId", kSurfaceSid}};
    };
    Json ask = common("user", "u1", "2026-01-02T10:00:00Z");
    ask["message"] = {{"role", "user"}, {"content", "Make the answer two."}};
    Json edit = common("assistant", "a1", "2026-01-02T10:00:05Z");
    // Each later line of the main file names the one before it: u1, a1, u2, a2, a3, a4, u3, u4. A
    // line put in between needs its successor linked to it.
    edit["parentUuid"] = "u1";
    // Lists of blocks are made with `Json::array` because plain braces leave the choice to the
    // library: it turns a list into an object when each element is a pair that begins with a
    // string. Spelt out, the content stays an array even with a single block.
    edit["message"] = {{"role", "assistant"},
                       {"model", "claude-sonnet-4-5"},
                       {"usage", usage},
                       {"content", Json::array({{{"type", "text"}, {"text", "Changing it."}},
                                                {{"type", "tool_use"},
                                                 {"id", "e1"},
                                                 {"name", "Edit"},
                                                 {"input",
                                                  {{"file_path", cwd + "/src/main.ts"},
                                                   {"old_string", "1"},
                                                   {"new_string", "2"}}}}})}};
    Json result = common("user", "u2", "2026-01-02T10:00:06Z");
    result["parentUuid"] = "a1";
    // "e1" joins this result to the Edit call above. A tool's result comes back under the role
    // user, so the role alone does not mean that the person wrote the line; the requests of the
    // person are u1 and u3.
    result["message"] = {{"role", "user"},
                         {"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", "e1"}, {"content", "Done."}}})}};
    Json helper = common("assistant", "a2", "2026-01-02T10:00:07Z");
    helper["parentUuid"] = "u2";
    // The call's id "t1" is what the helper's meta file repeats as `toolUseId`; with different
    // values the helper would belong to no call. No line of the main file holds a result for t1:
    // that the helper has ended stands only in the meta file.
    helper["message"] = {{"role", "assistant"},
                         {"model", "claude-sonnet-4-5"},
                         {"usage", usage},
                         {"content", Json::array({{{"type", "tool_use"},
                                                   {"id", "t1"},
                                                   {"name", "Task"},
                                                   {"input", {{"description", "Check callers"}, {"subagent_type", "Explore"}}}}})}};
    Json reply = common("assistant", "a3", "2026-01-02T10:00:09Z");
    reply["parentUuid"] = "a2";
    reply["message"] = {{"role", "assistant"},
                        {"model", "claude-sonnet-4-5"},
                        {"usage", usage},
                        {"content", Json::array({{{"type", "text"}, {"text", "The answer is two now."}}})}};
    Json chart = common("assistant", "a4", "2026-01-02T10:00:10Z");
    chart["parentUuid"] = "a3";
    // This call is what names docs/dot.png in the conversation, as the Edit call names
    // src/main.ts. The rows that open or read the image as an artifact depend on it. The content
    // "x" is only part of the call's record: nothing here writes it to the image.
    chart["message"] = {{"role", "assistant"},
                        {"model", "claude-sonnet-4-5"},
                        {"usage", usage},
                        {"content", Json::array({{{"type", "tool_use"},
                                                  {"id", "w1"},
                                                  {"name", "Write"},
                                                  {"input", {{"file_path", cwd + "/docs/dot.png"}, {"content", "x"}}}}})}};
    // The person's second request: the point a fork goes back to.
    Json again = common("user", "u3", "2026-01-02T10:01:00Z");
    // The fork row finds this request by its time, so the `ts` in that payload and the timestamp
    // here must stay the same, 2026-01-02T10:01:00Z.
    again["parentUuid"] = "a4";
    again["message"] = {{"role", "user"}, {"content", "Now add a test."}};
    // What another session sent this one.
    Json peer = common("user", "u4", "2026-01-02T10:02:00Z");
    peer["parentUuid"] = "u3";
    // The line has the role user, just as the person's requests do. Only the tag around the text
    // shows that a session named "lead" sent it.
    peer["message"] = {{"role", "user"},
                       {"content", "<cross-session-message from-name=\"lead\">Stop after the test.</cross-session-message>"}};
    // The lines are written in the order of their times, which is also the order of their parent
    // links.
    write_file(folder / (std::string(kSurfaceSid) + ".jsonl"), surface_jsonl({ask, edit, result, helper, reply, chart, again, peer}));

    // The helper's files lie in a folder named after the session, beside its .jsonl file. Both
    // share the stem agent-b2, and b2 is the `agentId` that `sub_transcript` asks for. The meta
    // file ties the helper to its Task call, and the .jsonl file holds what it was asked and what
    // it replied.
    const fs::path subs = folder / kSurfaceSid / "subagents";
    write_file(subs / "agent-b2.meta.json",
               R"({"toolUseId":"t1","agentType":"Explore","description":"Check callers","finished":true})");
    Json sub = common("user", "s1", "2026-01-02T10:00:07Z");
    // As the helper's lines carry the main session id, this mark and the folder are what set them
    // apart. Their times, 10:00:07 and 10:00:08, fit between the Task call and the main reply at
    // 10:00:09.
    sub["isSidechain"] = true;
    sub["message"] = {{"role", "user"}, {"content", "Find the callers of answer."}};
    Json sub_reply = common("assistant", "s2", "2026-01-02T10:00:08Z");
    sub_reply["isSidechain"] = true;
    // The helper ran on another model than the main conversation, so usage counted by model falls
    // into two groups: four replies of claude-sonnet-4-5 and one of claude-haiku-4-5.
    sub_reply["message"] = {{"role", "assistant"},
                            {"model", "claude-haiku-4-5"},
                            {"usage", usage},
                            {"content", Json::array({{{"type", "text"}, {"text", "None outside src."}}})}};
    write_file(subs / "agent-b2.jsonl", surface_jsonl({sub, sub_reply}));
}

// The conversation, and the companion that judges whether a file it lists
// may be shown.
void artifact_place(AnswerPlace& place) {
    // `kListed` reads this conversation after the place is prepared. Without it that step would
    // find no transcript and list no artifact for the row to ask about.
    write_conversation(place);
    (void)place.companion();
}

// The companion's service with the Orchestrator's agent on the bus and one message.
void bus_service(AnswerPlace& place) {
    // The agent's `app_session_id` decides between two rows: `bus_cloud_post` with session "ws-1"
    // matches it, and the same request with "ws-2" is the one not connected. "ag-1" is also the
    // receiver that `bus_post` names. The message goes to "ag-2", which is not among the agents.
    place.companion().scenario(
        {{"bus",
          {{"agents", Json::array({{{"agent_id", "ag-1"}, {"name", "builder"}, {"project_root", place.repo().string()},
                                    {"app_session_id", "ws-1"}, {"status", "active"}, {"pid", 1}, {"alive", true}}})},
           {"messages", Json::array({{{"id", "m1"}, {"from_agent", "ag-1"}, {"to_agent", "ag-2"},
                                      {"message", "Build is green."}, {"timestamp", "2026-01-02T10:00:00Z"},
                                      {"project_root", place.repo().string()}}})}}}});
    // Comes after the scenario, so that the service has the agent and the message from its first
    // answer on.
    place.companion().start_service();
}

// The companion's activity of the conversation, from its command line.
void activity_companion(AnswerPlace& place) {
    // The two kinds are the ones `session_activity` asks for in its payload. No transcript is
    // written for these rows, so the events given here are all they have to show of the session.
    const Json events = Json::array(
        {{{"kind", "file_write"}, {"ts", "2026-01-02T10:00:05Z"}, {"path", place.repo().string() + "/src/main.ts"}},
         {{"kind", "shell"}, {"ts", "2026-01-02T10:00:06Z"}, {"command", "npm test"}}});
    // A command line that begins with "activity list" gets the events, whatever options follow,
    // because the match is by prefix. `total` must equal the number of events, as `truncated` says
    // that none were left out. Starting the service is set to fail, which leaves the command line
    // as the way to the events.
    place.companion().scenario(
        {{"cli", Json::array({{{"args", {"activity", "list"}},
                               {"match", "prefix"},
                               {"json", {{"contract", "local-read/1"}, {"kind", "activity.list"}, {"events", events},
                                         {"total", 2}, {"truncated", false}}}},
                              {{"args", {"serve", "--daemon"}}, {"builtin", true}, {"fail", true}}})}});
}

// A terminal in the project: a plain shell.
const AnswerStep kSurfaceShell{
    "spawn_session", R"({"id": "t-surface", "kind": "shell", "cwd": "$REPO", "resume": false, "cols": 80, "rows": 24})"};

// The session's book with one checkpoint at the project's commit.
void rewind_book(AnswerPlace& place) {
    const GitRepo repo(place.repo());
    // git ends its output with a newline, which must not get into the JSON. For "ab12\n" the last
    // other character is at 3, so the first 4 characters are kept. A text that is empty or holds
    // only newlines gives `npos`, and adding 1 wraps it to 0, so the result is empty and nothing
    // is thrown.
    auto trimmed = [](std::string text) { return text.substr(0, text.find_last_not_of('\n') + 1); };
    const std::string commit = trimmed(repo.git({"rev-parse", "HEAD"}));
    // The suffix ^{tree} makes git resolve the commit to the tree it records. The point keeps both
    // ids: the tree for the content of the files, the commit for the place in the history.
    const std::string tree = trimmed(repo.git({"rev-parse", "HEAD^{tree}"}));
    const Json point = {{"n", 1}, {"tree", tree}, {"commit", commit}, {"head", commit}, {"at", 1767348000000}};
    // The file's name and its `id` are both "ws-1", the id that the `rewind_points` and
    // `rewind_forget` rows ask with. `next` is 2, one past the only point's `n`, and `next_saved`
    // is 0 as `saved` is empty.
    write_file(place.data() / "review/rewind/ws-1.json",
               Json{{"id", "ws-1"}, {"root", place.repo().string()}, {"points", Json::array({point})},
                    {"saved", Json::array()}, {"next", 2}, {"next_saved", 0}}
                   .dump());
}

// One closed session of task #12 in the project.
const std::string kLedgerSession =
    with_sid(R"({"key": "k1", "name": "#12 tidy", "role": null, "spawned_by": null, "cwd": "$REPO", "id": "$SID", "host": null})");

// The conversation read first: only the artifacts a read listed may be read
// or opened.
const AnswerStep kListed{"transcript", with_sid(R"({"cwd": "$REPO", "id": "$SID"})")};

// `prepare` has to come before the steps in `before`: `kListed` can list artifacts only once the
// conversation is written. In the row named unchanged, "$0/stamp" is taken from the answer of its
// first step, so the transcript is asked for again with the stamp just received. The merge of task
// 12 in `token_account` belongs to the session named "#12 tidy". `kLedgerSession` and `kListed`
// are built at start-up in the order of their definitions, so they must stay above this table,
// which copies their text.
const AnswerCases g_surface_cases{{
    {.command = "artifact_diff", .payload = R"({"path": "$REPO/src/main.ts"})", .before = {kListed},
     .prepare = artifact_place},
    // The project is no repository (any more): no change can be shown.
    {.command = "artifact_diff", .payload = R"({"path": "$REPO/src/main.ts"})", .name = "outside_a_repository",
     .before = {kListed},
     .prepare = [](AnswerPlace& place) {
         artifact_place(place);
         // Only .git is removed. The file itself stays on disk, so the missing repository is the
         // one difference from the row before.
         fs::remove_all(place.repo() / ".git");
     }},
    {.command = "attach_check", .payload = R"({"paths": ["$REPO/docs/dot.png", "$REPO/none.png"], "remote": false})"},
    {.command = "bus_cloud_post",
     .payload = R"({"address": "#team/app", "message": "Ready to land.", "category": "progress", "projectRoot": "$REPO", "session": "ws-1"})",
     .prepare = bus_service},
    // A session the companion's bus does not know: not connected.
    {.command = "bus_cloud_post",
     .payload = R"({"address": "#team/app", "message": "Ready to land.", "category": "progress", "projectRoot": "$REPO", "session": "ws-2"})",
     .name = "not_connected", .prepare = bus_service},
    {.command = "bus_cloud_send_signed",
     .payload = R"({"address": "#team/app", "message": "Ready to land.", "category": "progress", "projectRoot": "$REPO"})",
     .prepare = bus_service},
    // Signed with this computer's chat key, which the team verifies.
    {.command = "bus_cloud_send_signed",
     .payload = R"({"address": "#team/app", "message": "Ready to land.", "category": "progress", "projectRoot": "$REPO"})",
     .name = "verified",
     .prepare = [](AnswerPlace& place) {
         // Two requests are answered: the one that prepares a signature, whose kinds include
         // "bus", and the one that posts to the bus. The payload is the same as in the row before,
         // so the difference between the two answers comes from this setup alone.
         signing_team(place, Json::array({{{"method", "POST"}, {"path", "/v1/local/chat/prepare"},
                                           {"kind", "chat.prepare"}, {"team", "chat.prepare"},
                                           {"kinds", {"post", "dm", "bus"}}},
                                          {{"method", "POST"}, {"path", "/v1/local/bus/post"}, {"kind", "bus.post"},
                                           {"team", "bus.post"}}}));
     }},
    {.command = "bus_host_snapshot",
     .payload = R"({"host": "$HOST", "roots": ["~/src/app"]})",
     .prepare = [](AnswerPlace& place) {
         // The host's companion knows one agent and one message on its bus.
         const Json scenario = {
             {"bus",
              {{"agents", Json::array({{{"agent_id", "ag-h"}, {"project_root", "~/src/app"}, {"status", "active"}}})},
               {"messages", Json::array({{{"id", "hm1"}, {"from_agent", "ag-h"}, {"message", "Tests pass here."},
                                          {"timestamp", "2026-01-02T10:00:00Z"}, {"project_root", "~/src/app"}}})}}}};
         // This is the folder that ~ stands for on the host, so "~/src/app" in the payload's roots
         // is the src/app made below it. The scenario's `project_root` is written in the same
         // form, with the ~ kept.
         const fs::path home = place.host().host_home();
         fs::create_directories(home / "src/app");
         // The scenario is written into the host's home, as it belongs to the companion there; the
         // one of this computer is not set up for this row.
         write_file(home / "cor-vex.json", scenario.dump());
     }},
    // A host that cannot be reached: the document says why.
    {.command = "bus_host_snapshot", .payload = R"({"host": "h1"})", .name = "unreachable"},
    {.command = "bus_post", .payload = R"({"to": ["ag-1"], "message": "Please rebase.", "projectRoot": "$REPO"})",
     .prepare = bus_service},
    {.command = "bus_snapshot", .prepare = bus_service},
    {.command = "corvex_channel", .prepare = bus_service},
    {.command = "corvex_channel", .name = "no_thread", .prepare = bus_service, .during = no_thread_for_the_work},
    {.command = "corvex_watch", .payload = R"({"roots": ["$REPO"]})"},
    {.command = "direct_messages", .prepare = write_conversation},
    {.command = "find_conversations", .payload = with_sid(R"({"ids": ["$SID"]})"),
     .prepare = write_conversation},
    {.command = "lifecycle_own", .payload = R"({"id": "t-surface"})", .before = {kSurfaceShell}},
    {.command = "list_dir", .payload = R"({"path": "$REPO"})"},
    {.command = "model_credit",
     .prepare = [](AnswerPlace& place) {
         // The allowance is in millionths of a dollar: 5000000 is 5 dollars, of which 12 percent,
         // or 0.60, is used. The `kind` stands both on the route and in its answer and must be the
         // same in the two places.
         place.companion().scenario(
             {{"service",
               {{"routes", Json::array({{{"method", "GET"},
                                         {"path", "/v1/local/billing/credit"},
                                         {"kind", "cloud.billing.credit"},
                                         {"json",
                                          {{"contract", "local-read/1"},
                                           {"kind", "cloud.billing.credit"},
                                           {"company_billed", false},
                                           {"manage_billing", true},
                                           {"model_credit", {{"allowance_usd_micros", 5000000}, {"used_pct", 12}}}}}}})}}}});
         place.companion().start_service();
     }},
    {.command = "needs_you_items",
     .prepare = [](AnswerPlace& place) {
         // The team's file: one open decision with what it changes, one
         // superseded by it.
         const Json items = Json::array(
             {{{"id", "d-2"}, {"title", "Keep the parser in src"}, {"repo", "team/app"}, {"options", {"yes", "no"}},
               {"since", "2026-01-02T09:00:00Z"}, {"url", "https://example.com/d-2"},
               {"decision", {{"id", "d-2"}, {"statement", "The parser stays in src."}}},
               {"change", {{"path", "src/main.ts"}, {"line", 1}, {"excerpt", "export const answer = 2;"}}}},
              {{"id", "d-1"}, {"title", "Move the parser"}, {"resolved_at", "2026-01-02T09:00:00Z"},
               {"superseded_by", "d-2"}, {"superseded_note", "Kept where it is."}}});
         // d-2 counts as open because it has no `resolved_at`, which d-1 has. The `superseded_by`
         // of d-1 must name an id from this same list.
         write_file(place.home() / "integration-engine/state/needs-you.json", Json{{"items", items}}.dump());
     }},
    {.command = "open_artifact", .payload = R"({"path": "$REPO/docs/dot.png", "reveal": false})", .before = {kListed},
     .prepare = [](AnswerPlace& place) {
         artifact_place(place);
         // The fake takes the place of the desktop's opener, so the case needs no desktop and
         // starts no image viewer.
         link_fake(place, "xdg-open");
     }},
    {.command = "open_link", .payload = R"({"target": "docs/dot.png", "cwd": "$REPO", "reveal": false})",
     .prepare = [](AnswerPlace& place) { link_fake(place, "xdg-open"); }},
    {.command = "open_link", .payload = R"({"target": "https://example.com/notes", "cwd": "$REPO", "reveal": false})",
     .name = "web", .prepare = [](AnswerPlace& place) { link_fake(place, "xdg-open"); }},
    {.command = "project_root", .payload = R"({"cwd": "$REPO/src"})"},
    {.command = "project_root", .payload = R"({"cwd": "$HOME"})", .name = "outside_a_repository"},
    {.command = "queen_usage", .payload = R"({"cwd": "$REPO", "id": "00000000-0000-4000-8000-000000000000", "since": "2026-01-01T00:00:00Z"})",
     .name = "none_kept"},
    {.command = "queen_usage",
     .payload = with_sid(R"({"cwd": "$REPO", "id": "$SID", "since": "2026-01-01T00:00:00Z"})"),
     .prepare = write_conversation},
    {.command = "read_artifact", .payload = R"({"path": "$REPO/src/main.ts"})", .before = {kListed},
     .prepare = artifact_place},
    {.command = "read_artifact", .payload = R"({"path": "$REPO/docs/dot.png"})", .name = "image", .before = {kListed},
     .prepare = artifact_place},
    {.command = "recent_sessions", .prepare = write_conversation},
    {.command = "remote_presence"},
    {.command = "reveal_transcript", .payload = with_sid(R"({"cwd": "$REPO", "id": "$SID"})"),
     .prepare = [](AnswerPlace& place) {
         // There must be a transcript on disk to reveal. Unlike `open_artifact`, this row needs
         // neither the companion nor a listing first.
         write_conversation(place);
         link_fake(place, "xdg-open");
     }},
    {.command = "rewind_forget", .payload = R"({"id": "ws-1"})", .prepare = rewind_book},
    {.command = "rewind_fork_claude",
     .payload = with_sid(R"({"cwd": "$REPO", "sid": "$SID", "ts": "2026-01-02T10:01:00Z", "newSid": "5d1c0a2e-0000-4000-8000-00000000a002"})"),
     .prepare = write_conversation},
    {.command = "rewind_points", .payload = R"({"id": "ws-1"})", .prepare = rewind_book},
    {.command = "session_activity",
     .payload = with_sid(R"({"cwd": "$REPO", "id": "$SID", "since": "2026-01-02T10:00:00Z", "kinds": ["file_write", "shell"]})"),
     .prepare = activity_companion},
    {.command = "session_replay", .payload = with_sid(R"({"cwd": "$REPO", "id": "$SID"})"),
     .prepare = activity_companion},
    {.command = "session_replay", .payload = R"({"cwd": "$ROOT/gone", "id": "00000000-0000-4000-8000-000000000000"})",
     .name = "refused"},
    {.command = "session_activity",
     .payload = R"({"cwd": "$ROOT/gone", "id": "00000000-0000-4000-8000-000000000000", "since": "2026-01-02T10:00:00Z", "kinds": ["shell"]})",
     .name = "refused"},
    {.command = "sub_transcript",
     .payload = with_sid(R"({"cwd": "$REPO", "id": "$SID", "agentId": "b2"})"),
     .prepare = write_conversation},
    {.command = "sub_transcript",
     .payload = R"({"cwd": "$REPO", "id": "00000000-0000-4000-8000-000000000000", "agentId": "b2"})",
     .name = "none_kept"},
    {.command = "subagents", .payload = with_sid(R"({"cwd": "$REPO", "id": "$SID"})"),
     .prepare = write_conversation},
    {.command = "term_agent", .payload = R"({"id": "t-surface"})", .before = {kSurfaceShell}},
    // Claude Code runs in the terminal's foreground, ready for the person.
    {.command = "term_agent", .payload = R"({"id": "t-surface"})", .name = "claude",
     .before = {kSurfaceShell,
                {"write_pty", R"({"id": "t-surface", "data": "$CLAUDE\n"})",
                 [](AnswerPlace& place) {
                     // `term_agent` must not ask before the program runs, and the answer of
                     // `write_pty` shows only that the keys were sent. Earlier output, such as the
                     // shell's prompt or the echo of the typed path, does not hold the text and is
                     // passed over.
                     place.event_where("pty-output", [](const Json& payload) {
                         // Terminal output travels as base64. An event without `data` is read as
                         // an empty text and so does not match.
                         auto bytes = base64::decode(payload.value("data", ""));
                         // Bytes that could not be decoded count as no match. Each event is judged
                         // alone, without the output that came before it.
                         return bytes && bytes->find("fake claude ready") != std::string::npos;
                     });
                 }}},
     .prepare = [](AnswerPlace& place) {
         place.claude();
         // The full path makes the shell start this fake whatever its own PATH holds. The mark has
         // to be set here because the `write_pty` step types it.
         place.set("CLAUDE", (place.bin() / "claude").string());
     },
     .then = {{"kill_pty", R"({"id": "t-surface"})"}}},
    {.command = "token_account",
     .payload = R"({"list": [)" + kLedgerSession + R"(], "merges": [{"task": 12, "cwd": "$REPO"}]})",
     .prepare = write_conversation},
    {.command = "token_ledger_close", .payload = R"({"session": )" + kLedgerSession + R"(, "project": "$REPO"})",
     .prepare = write_conversation},
    {.command = "token_ledger_tasks",
     .before = {{"token_ledger_close", R"({"session": )" + kLedgerSession + R"(, "project": "$REPO"})"}},
     .prepare = write_conversation},
    {.command = "touched_files",
     .payload = with_sid(R"({"list": [["k1", "$REPO", "$SID"]]})"),
     .prepare = write_conversation},
    {.command = "transcript", .payload = with_sid(R"({"cwd": "$REPO", "id": "$SID"})"),
     .prepare = write_conversation},
    {.command = "transcript", .payload = with_sid(R"({"cwd": "$REPO", "id": "$SID", "known": "$0/stamp"})"),
     .name = "unchanged",
     .before = {{"transcript", with_sid(R"({"cwd": "$REPO", "id": "$SID"})")}},
     .prepare = write_conversation},
    {.command = "transcript", .payload = R"({"cwd": "$REPO", "id": "00000000-0000-4000-8000-000000000000"})",
     .name = "none_kept"},
    {.command = "transcript_exists", .payload = with_sid(R"({"cwd": "$REPO", "id": "$SID"})"),
     .prepare = write_conversation},
    {.command = "worktree_top", .payload = R"({"cwd": "$REPO/src"})"},
    {.command = "worktree_top", .payload = R"({"cwd": "$HOME"})", .name = "outside_a_repository"},
}};

}  // namespace
}  // namespace corvex::test
