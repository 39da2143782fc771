// A session's context as the companion keeps it: which way an operation
// takes (its local service or its command line), the documents about a
// session or a project (context, cost, value, statistics, overlays,
// checkpoints, task traces) and the control actions on them (pin, exclude,
// views, priorities, overlay removal, checkpoints).
//
// Reads answer a context answer and never fail: {"state": "ok", "via", "doc"},
// {"state": "error", "via", "why"} or {"state": "unsupported", "why"}.
// Changes answer a small result or one sentence. A change whose outcome is
// unknown is reported as not confirmed and never sent again.
//
// Everything here blocks (the companion may take up to 60 s): call it from
// the blocking pool or a worker, never from the UI thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "companion/cloud_run.hpp"

namespace corvex::context {

namespace fs = std::filesystem;

// Name and value pairs of a service route's query, in order.
using Params = std::vector<std::pair<std::string, std::string>>;

// The refusal of a folder that is no project folder, or of a target outside it.
inline constexpr std::string_view kNoProject = "No project folder for this session.";

// Which way offers a document kind.
enum class Via { Service, Cli, Neither };

// The way a document came, as answers name it ("service", "cli").
enum class Way { Service, Cli };

// ---------------------------------------------------------------------------
// Offered and routing

// The kinds the companion's command line can read: the `kinds` texts of
// "cor-vex capabilities --json" run through the login shell in the home
// folder. Remembered 600 s, an empty list (failed run, no document, no
// array) included; never held locked while the companion runs.
std::vector<std::string> cli_kinds();

// False when that same run found no companion program at all (the shell's
// "command not found", the runner's "not found"); true for any answer, a
// refusal from a companion too old to know "capabilities" included.
bool companion_found();

// True when project tool calls must go through the command line: no service
// channel, or its capabilities neither mark `tool_calls.project_root` true
// nor list "/v1/tools/call" with a "projectRoot" or "project_root" param.
// One operation asks once and hands the flag to each of its tool calls.
bool route();

// The kinds whose service route counts only when it serves one project.
bool is_project_kind(std::string_view kind);

// The way of `kind` by a capabilities document (may be null) and a list of
// command-line kinds: Service for a listed route of the kind (for a project
// kind only one marked `project` or taking "project_root"), else Cli when the
// kind is in `kinds`, else Neither.
Via offered(std::string_view kind, const Json* caps, const std::vector<std::string>& kinds);

// The way of `kind` now: the running service's capabilities first (a read
// never starts the service), then `cli_kinds()`.
Via offered_now(std::string_view kind);

// ---------------------------------------------------------------------------
// Context answers

// The "ok" answer for a document of `kind`; "error" with the `message` of
// an error document ("Corvex refused it." without one); else "error" with
// "Corvex answered with something else.".
Json answer(const std::optional<Json>& doc, std::string_view kind, Way via);
// {"state": "error", "via": "service" | "cli" | null, "why": sentence}.
Json failed(std::string_view sentence, std::optional<Way> via);
// A command-line run that failed: "error" with via "cli" and its text.
Json failed_run(std::string_view run_error);
// {"state": "unsupported", "why": sentence}: "Corvex is not installed on this
// computer." when no service answers and no companion program is found,
// else that the installed Corvex cannot do what `kind` is for yet, in words
// ("The installed Corvex cannot show its update status yet. It comes with a
// Corvex update."), never the kind's own name.
Json unsupported(std::string_view kind);
// That `why` sentence alone.
std::string unsupported_sentence(std::string_view kind);
// What `kind` lets the app do, as the end of "cannot …" ("show its update
// status"); "do this" for a kind without words of its own.
std::string_view kind_words(std::string_view kind);

// One document of `kind`: through the service route (with `params`, 25 s)
// when the service offers it, else (or when the service gives no answer and
// the command line lists the kind) "cor-vex " + `words` through the login
// shell in `folder`, its document kept only with the "local-read/1"
// contract. Never fails.
Json read(std::string_view kind, const Params& params, std::string_view words, const fs::path& folder);

// `read` of a status kind at the home folder, without parameters, the words
// being the kind with each "." as a blank and " --json" ("security.status"
// gives "security status --json").
Json read_status(std::string_view kind);

// The sentence made of a companion error text: its first line, control
// characters removed, trimmed, at most 240 characters; "Corvex did not
// answer" when nothing is left.
std::string first_line(std::string_view text);

// True when `path` is not empty and names an existing folder.
bool folder_ok(const fs::path& path);

// ---------------------------------------------------------------------------
// Tool calls

// "Not confirmed (<detail>). The card's list shows whether it happened;
// nothing was sent again."
std::string not_confirmed(std::string_view detail);

// "Corvex's service did not confirm it (<detail>); it may have been done.
// Look at the card before trying again."
std::string service_unconfirmed(std::string_view detail);

// Calls the companion tool `tool` with `arguments` for `folder`; `write` when
// it changes something. While `cli` is false the service is asked; when no
// service answers, `cli` is set and the command line takes the call, and
// every later call of the operation with the same flag goes there straight.
// The tool's text, or one sentence. A change is never sent twice.
Result<std::string> tool_on(bool& cli, bool write, std::string_view tool, const Json& arguments,
                            const fs::path& folder);

// The arguments of a command-line tool call: "call", the tool,
// "--project-root", the folder, "--json", the compact arguments. Run as an
// argument vector, never through a shell: the task texts in the arguments
// are the person's and a shell of other quoting rules would read them.
std::vector<std::string> tool_argv(std::string_view tool, const Json& arguments, const fs::path& folder);

// The readable form of a tool call for labels: "cor-vex call <tool>
// --project-root '<folder>' --json '<compact arguments>'". Never run.
std::string tool_line(std::string_view tool, const Json& arguments, const fs::path& folder);

// What a command-line tool call answers: a failed run (writing: not
// confirmed around its text; reading: its text); success: the trimmed
// output, or for nothing printed "Not confirmed (cor-vex printed nothing)..."
// (writing) / "Corvex answered nothing." (reading); failure: `first_line` of
// its error output, else of its output.
Result<std::string> cli_reply(bool write, const instance::Outcome& outcome);

// ---------------------------------------------------------------------------
// Reads

// A companion session id: 1 to 128 of ASCII letters, digits, "-", ".", ":"
// and "_".
bool session_ok(std::string_view id);

// "session.context" / "session.cost" of one session, read at the home folder.
Json context(std::string_view id);
Json cost(std::string_view id);
// Any session document: `kind`, and `words` + " --json --session '<id>'".
// The session statistics use ("session.stats", "session stats").
Json session_read(std::string_view id, std::string_view kind, std::string_view words);

// "overlays.list" / "checkpoints.list" of a project folder, read there.
Json overlays(const fs::path& folder);
Json checkpoints(const fs::path& folder);

// The trace of task `number` in `folder`, always on the command line
// ("task trace <number> --json", 25 s); an error document's `code` is
// passed on as `code`.
Json task_trace(const fs::path& folder, std::uint64_t number);

// The value receipts of at most 8 sessions (ids that break the rule are
// skipped), read one after the other: [{"via", "receipt"}...].
Json receipts(const std::vector<std::string>& ids);

// The receipt of one session from its "session.value" context answer.
Json receipt_of(std::string_view id, const Json& answer);

// ---------------------------------------------------------------------------
// Control actions and checkpoints

// The views a `set_view` may pick.
bool view_ok(std::string_view view);

// A priority as sent: the trimmed text read whole as a number from 0 to 1,
// written with two decimals ("0.5" gives "0.50"); none otherwise.
std::optional<std::string> priority_value(std::string_view value);

// The part of `target` inside the project `folder` (both compared with a
// leading "\\?\" dropped and "\" as "/"), or none when the target is empty,
// holds a line feed, lies outside the folder, or has an empty, ".." or
// ":"-holding piece. A relative target is its own rest.
std::optional<std::string> target_rest(std::string_view folder, std::string_view target);

// The arguments of the tool `ctx_control` for a tool action, or its refusal
// sentence. "unpin" and "include" are no tool actions (they remove an
// overlay) and are refused here as unknown.
Result<Json> control_args(std::string_view action, std::string_view target, const std::optional<std::string>& value);

// Steers one file or folder of the project's context: {"via", "text"} for the
// tool actions, {"via", "doc"} for "unpin" and "include", or one sentence.
// `path` is accepted for the front end and not read.
Result<Json> control(const fs::path& folder, std::string_view action, std::string_view target,
                     const std::optional<std::string>& path, const std::optional<std::string>& value);

// The reading of an "overlays.removed" answer (none: no document).
Result<Json> removal_result(const std::optional<Json>& doc, Way via);

// The short name of a checkpoint reference: its first 7 bytes when it is
// longer and byte 8 starts a character, else the whole reference.
std::string short_ref(std::string_view reference);

// Takes ("snapshot"), compares ("diff") or restores ("restore", after a
// safety snapshot) a companion checkpoint of the project: {"via", "text"},
// or one sentence.
Result<Json> checkpoint(const fs::path& folder, std::string_view action, const std::optional<std::string>& reference,
                        const std::optional<std::string>& message);

}  // namespace corvex::context
