// Service or command line: the way of each operation, the reads of one
// document, and the companion's tool calls.
#include "gateway/context.hpp"
#include "gateway/intel.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>
#include <variant>

#include "base/json_parse.hpp"
#include "base/utf8.hpp"
#include "companion/cloud_doc.hpp"
#include "companion/instance_channel.hpp"
#include "companion/instance_routes.hpp"
#include "companion/instance_writes.hpp"
#include "gateway/words.hpp"
#include "platform/platform.hpp"

namespace corvex {
namespace {

using gateway::is_text;
using gateway::member;
using gateway::text_of;
using gateway::blank;

using gateway::line_one;

// Documents from the command line must carry this contract in read(), and local_doc() asks for it
// from service and command line alike.
constexpr std::string_view kContract = "local-read/1";

std::string_view way_name(context::Way way) { return way == context::Way::Service ? "service" : "cli"; }

// Reads outside text as one JSON value (the nesting-limited entry point).
std::optional<Json> parse(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::string folder_text(const std::filesystem::path& folder) { return folder.string(); }

}  // namespace

namespace context {

// Without a channel the answer is a fixed true; with one, its capabilities decide through
// intel::via_for.
bool route() {
    auto channel = instance::channel_with(instance::Wait::No);
    if (!channel) return true;
    return intel::via_for(&channel->caps);
}

// For these kinds offered() wants more than a matching route: the route must also say that it
// takes a project.
bool is_project_kind(std::string_view kind) {
    return kind == "overlays.list" || kind == "overlays.removed" || kind == "checkpoints.list";
}

// The service wins over the command line when both offer the kind. Null `caps` skip the service
// part, and an empty `kinds` makes Via::Cli impossible; offered_now() uses both to ask the two
// sides separately.
Via offered(std::string_view kind, const Json* caps, const std::vector<std::string>& kinds) {
    if (caps) {
        if (const Json* routes = member(*caps, "routes"); routes && routes->is_array()) {
            for (const Json& r : *routes) {
                if (!is_text(member(r, "kind"), kind)) continue;
                if (!is_project_kind(kind)) return Via::Service;
                // A route can say it takes a project in two ways: "project": true, or
                // "project_root" among its params. An overlays.list route with neither does not
                // count, and the search goes on to later routes and then to the command line's
                // kinds.
                const Json* project = member(r, "project");
                if (project && project->is_boolean() && project->get<bool>()) return Via::Service;
                if (const Json* params = member(r, "params"); params && params->is_array())
                    for (const Json& p : *params)
                        if (is_text(&p, "project_root")) return Via::Service;
            }
        }
    }
    if (std::find(kinds.begin(), kinds.end(), kind) != kinds.end()) return Via::Cli;
    return Via::Neither;
}

// Asks the service first and calls cli_kinds() only when the service does not offer the kind. The
// empty list in the first call keeps a command-line match from being decided there.
Via offered_now(std::string_view kind) {
    if (auto channel = instance::channel_now()) {
        if (Via via = offered(kind, &channel->caps, {}); via != Via::Neither) return via;
    }
    return offered(kind, nullptr, cli_kinds());
}

// Wraps a document for the caller. It is "ok" only when its kind is the one asked for; kind
// "error" passes on the companion's own message, and a missing document or another kind becomes a
// general failure.
Json answer(const std::optional<Json>& doc, std::string_view kind, Way via) {
    if (doc) {
        const Json* k = member(*doc, "kind");
        if (is_text(k, kind)) {
            Json out = Json::object();
            out["state"] = "ok";
            out["via"] = way_name(via);
            out["doc"] = *doc;
            return out;
        }
        if (is_text(k, "error")) {
            const Json* error = member(*doc, "error");
            const Json* message = error ? member(*error, "message") : nullptr;
            // An error document without a string message still gives a sentence, so "why" is
            // filled in either case.
            return failed(message && message->is_string() ? message->get_ref<const std::string&>()
                                                          : std::string("Corvex refused it."),
                          via);
        }
    }
    return failed("Corvex answered with something else.", via);
}

// The key "via" is present in each failure; it is null when no way was taken.
Json failed(std::string_view sentence, std::optional<Way> via) {
    Json out = Json::object();
    out["state"] = "error";
    out["via"] = via ? Json(way_name(*via)) : Json();
    out["why"] = std::string(sentence);
    return out;
}

Json failed_run(std::string_view run_error) { return failed(run_error, Way::Cli); }

// The words complete "The installed Corvex cannot ... yet", so each entry must begin with a bare
// verb.
std::string_view kind_words(std::string_view kind) {
    static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
        {"update.status", "show its update status"},
        {"telemetry.status", "say whether its telemetry is on"},
        {"security.status", "say whether its secret scanning is on"},
        {"cloud.presence", "show who is online"},
        {"session.context", "show a session's context"},
        {"session.cost", "show a session's cost"},
        {"session.stats", "show a session's statistics"},
        {"session.value", "show what a session saved"},
        {"overlays.list", "list a project's overlays"},
        {"overlays.removed", "remove an overlay"},
        {"checkpoints.list", "list a project's checkpoints"},
        {"task.trace", "show a task's trace"},
        {"policies.list", "list the project's policies"},
        {"providers.list", "list the project's providers"},
    };
    for (const auto& [k, words] : kWords)
        if (k == kind) return words;
    // A kind missing from the table still gives a whole sentence: "The installed Corvex cannot do
    // this yet."
    return "do this";
}

std::string unsupported_sentence(std::string_view kind) {
    // Without a service and without a program there is no Corvex to be old.
    if (!instance::channel_now() && !companion_found()) return "Corvex is not installed on this computer.";
    return "The installed Corvex cannot " + std::string(kind_words(kind)) + " yet. It comes with a Corvex update.";
}

// Has no "via", unlike ok and error answers, because neither way offers the kind.
Json unsupported(std::string_view kind) {
    Json out = Json::object();
    out["state"] = "unsupported";
    out["why"] = unsupported_sentence(kind);
    return out;
}

// Tries the way offered_now() names. A service reply is final even when it is an error document;
// only a missing reply leads on to the command line. `words` enters the command line as given, so
// the caller must quote what needs quoting.
Json read(std::string_view kind, const Params& params, std::string_view words, const fs::path& folder) {
    const Via via = offered_now(kind);
    if (via == Via::Neither) return unsupported(kind);
    if (via == Via::Service) {
        auto got = instance::read_route_within(kind, std::nullopt, params, instance::kReadLimit);
        if (auto reply = std::move(got).reply()) return answer(reply->json(), kind, Way::Service);
        // offered_now() stopped at the service, so whether the command line also has this kind is
        // still unknown. Without this check a program that lacks the kind would be run for
        // nothing.
        const auto kinds = cli_kinds();
        if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end())
            return failed("Corvex's service did not answer.", Way::Service);
    }
    auto ran = instance::run("cor-vex " + std::string(words), folder);
    if (!ran) return failed_run(ran.error());
    std::optional<Json> doc = cloud::json_doc(ran->out);
    // A document under another contract is dropped, so answer() reports "something else" even if
    // its kind happens to match.
    if (doc && !is_text(member(*doc, "contract"), kContract)) doc.reset();
    return answer(doc, kind, Way::Cli);
}

// Derives the command from the kind: "update.status" becomes "update status --json". It names no
// project and runs in the home folder.
Json read_status(std::string_view kind) {
    std::string words(kind);
    std::replace(words.begin(), words.end(), '.', ' ');
    words += " --json";
    return read(kind, {}, words, platform::home());
}

// One line fit for showing: the first line, without control characters, cut to 240. The second
// trim is needed because removing controls can leave blanks at the ends. Unlike intel::first_line,
// it keeps prefixes such as "error:".
std::string first_line(std::string_view text) {
    std::string_view trimmed = utf8::trim(text);
    std::string line = gateway::without_controls(line_one(trimmed));
    std::string_view kept = utf8::trim(line);
    if (kept.empty()) return "Corvex did not answer";
    return gateway::first_chars(kept, 240);
}

// The error_code overload makes a folder that cannot be examined count as unusable instead of
// throwing.
bool folder_ok(const fs::path& path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

// For a command-line write whose effect is unknown. The text promises that nothing was sent again,
// so a caller must not retry before returning it.
std::string not_confirmed(std::string_view detail) {
    return "Not confirmed (" + std::string(detail) + "). The card's list shows whether it happened; nothing was sent again.";
}

std::string service_unconfirmed(std::string_view detail) {
    return "Corvex's service did not confirm it (" + std::string(detail) +
           "); it may have been done. Look at the card before trying again.";
}

// Arguments for a run without a shell, hence no quoting. `arguments` must hold valid UTF-8, as
// dump() throws on anything else.
std::vector<std::string> tool_argv(std::string_view tool, const Json& arguments, const fs::path& folder) {
    return {"call", std::string(tool), "--project-root", folder_text(folder), "--json", arguments.dump()};
}

// The same call as tool_argv() as one line of shell text, with folder and JSON quoted. `tool` goes
// in bare, so it must be a plain word. Keep the two in step when an option changes.
std::string tool_line(std::string_view tool, const Json& arguments, const fs::path& folder) {
    return "cor-vex call " + std::string(tool) + " --project-root " + gateway::sq(folder_text(folder)) + " --json " +
           gateway::sq(arguments.dump());
}

// Turns a finished run into text or a sentence. A write that could not be followed to its end, or
// that succeeded without output, is "not confirmed" rather than failed, since it may have taken
// effect.
Result<std::string> cli_reply(bool write, const instance::Outcome& outcome) {
    if (!outcome) return fail(write ? not_confirmed(outcome.error()) : outcome.error());
    if (outcome->success) {
        std::string_view out = utf8::trim(outcome->out);
        if (!out.empty()) return std::string(out);
        return fail(write ? not_confirmed("cor-vex printed nothing") : std::string("Corvex answered nothing."));
    }
    // The program ran and reported failure itself, so its own words are used: the error output, or
    // the normal output when that is blank.
    return fail(first_line(blank(outcome->err) ? outcome->out : outcome->err));
}

namespace {

// A service write's answer: the tool's text, or one sentence.
Result<std::string> write_answer(const instance::Reply& reply) {
    // A body that is not JSON becomes null, so both branches below work on a value.
    const Json body = parse(utf8::trim(reply.body)).value_or(Json());
    if (reply.ok) {
        const Json* result = member(body, "result");
        const std::string text = result ? instance::tool_text(*result) : std::string();
        const Json* is_error = result ? member(*result, "isError") : nullptr;
        // Checked before the text is used, because a tool reports its own failure inside a reply
        // that is otherwise ok.
        if (is_error && is_error->is_boolean() && is_error->get<bool>()) return fail(first_line(text));
        if (!blank(text)) return text;
        return fail(not_confirmed("Corvex's answer was empty"));
    }
    const Json* error = member(body, "error");
    // The empty text makes first_line() give its standard sentence, "Corvex did not answer".
    if (!error || error->is_null()) return fail(first_line(""));
    // A string is shown as it is; an error object is shown as its JSON, cut like other text.
    return fail(first_line(error->is_string() ? error->get<std::string>() : error->dump()));
}

}  // namespace

// `cli` is both input and output: once the service yields no usable outcome it turns true, and
// later calls with the same flag go straight to the command line. A caller making several calls
// should therefore pass the same variable.
Result<std::string> tool_on(bool& cli, bool write, std::string_view tool, const Json& arguments,
                            const fs::path& folder) {
    if (!cli) {
        if (write) {
            instance::Posted posted = instance::tool_write(tool, arguments, folder_text(folder));
            // An unconfirmed write ends here. Falling through to the command line could carry out
            // the same change twice.
            if (auto* unconfirmed = std::get_if<instance::Posted::Unconfirmed>(&posted.outcome))
                return fail(service_unconfirmed(unconfirmed->sentence));
            if (auto* answered = std::get_if<instance::Posted::Answered>(&posted.outcome))
                return write_answer(answered->reply);
        } else {
            instance::ToolAnswer got = instance::tool_call(tool, arguments, folder_text(folder));
            // A refusal is an answer, so the command line is not asked for a second opinion.
            if (auto* refusal = std::get_if<instance::ToolAnswer::Refusal>(&got.outcome))
                return fail("Corvex refused it: " + first_line(refusal->sentence));
            if (auto* result = std::get_if<instance::ToolAnswer::Result>(&got.outcome))
                return instance::tool_text(result->value);
        }
        // Reached only when the service gave none of the outcomes handled above.
        cli = true;
    }
    return cli_reply(write, instance::run_argv_env(tool_argv(tool, arguments, folder), folder, std::nullopt,
                                                instance::shell_limit(), {}));
}

}  // namespace context

// ---------------------------------------------------------------------------

namespace intel {

// Finds the last line that is a JSON object, so log lines around it do no harm. For
// "log\n{"a":1}\n" the first pass sees the empty piece after the final newline, the second takes
// characters 4 to 10 and returns the object.
std::optional<Json> json_line(std::string_view text) {
    std::size_t end = text.size();
    while (true) {
        // Searching from end - 1 skips the newline found in the pass before. At end 0 the
        // subtraction would wrap around, so that case counts as the first line.
        const std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
        const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
        std::string_view line = utf8::trim(text.substr(start, end - start));
        if (!line.empty() && line.front() == '{') {
            if (auto doc = parse(line); doc && doc->is_object()) return doc;
        }
        if (nl == std::string_view::npos) return std::nullopt;
        end = nl;
    }
}

// The contract comes first: only in a document under it is an error entry read as the companion's
// refusal.
DocRead local_doc(const std::optional<Json>& doc) {
    if (doc && is_text(member(*doc, "contract"), kContract)) {
        if (auto refusal = cloud::local_error(*doc)) return DocRead{DocRead::Failed{refusal->message}};
        return DocRead{*doc};
    }
    return DocRead{DocRead::Failed{"Corvex answered something else."}};
}

// Needs a channel, since the capabilities for both ways come from it; without one the result is
// NotOffered even if the program is installed. A route that gives no reply falls back to the
// command line, if that lists the verb.
DocRead project_doc(std::string_view kind, std::string_view group, std::string_view verb, std::string_view words,
                    const fs::path& folder) {
    auto channel = instance::channel_with(instance::Wait::No);
    if (!channel) return DocRead{DocRead::NotOffered{}};
    if (has_route(channel->caps, kind)) {
        auto got = instance::read_route_within(kind, std::nullopt, {{"project_root", folder_text(folder)}},
                                               instance::kReadLimit);
        if (auto reply = std::move(got).reply()) return local_doc(reply->json());
    }
    if (!cli_verb(channel->caps, group, verb)) return DocRead{DocRead::NotOffered{}};
    auto ran = instance::run("cor-vex " + std::string(words) + " --json --project-root " + gateway::sq(folder_text(folder)),
                          folder);
    if (!ran) return DocRead{DocRead::Failed{ran.error()}};
    auto doc = json_line(ran->out);
    // Without a JSON line the output is taken as a message, error output first.
    if (!doc) return DocRead{DocRead::Failed{first_line(blank(ran->err) ? ran->out : ran->err)}};
    return local_doc(doc);
}

// All or nothing: blank text, text with control characters or text over the limit is refused, not
// shortened as text() does.
std::optional<std::string> part(std::string_view text, std::size_t limit) {
    std::string_view t = utf8::trim(text);
    if (t.empty() || gateway::has_control(t) || utf8::count(t) > limit) return std::nullopt;
    return std::string(t);
}

// Cuts first and trims after, so leading blanks use up the limit: two blanks and "abc" with limit
// 3 give "a".
std::string text(std::string_view text, std::size_t limit) {
    return std::string(utf8::trim(gateway::first_chars(text, limit)));
}

// Takes the first line that is not blank and strips error prefixes, leaving the reason.
std::string first_line(std::string_view text) {
    std::string_view line;
    std::string_view rest = utf8::trim(text);
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        std::string_view candidate = utf8::trim(rest.substr(0, nl));
        if (!candidate.empty()) {
            line = candidate;
            break;
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    if (line.empty()) line = "Corvex did not answer.";
    if (line.starts_with("error:")) line = utf8::trim(line.substr(6));
    // "error: call: Error: no such tool" has become "call: Error: no such tool" by now; skipping
    // the 8 characters of the marker leaves "no such tool".
    if (auto at = line.find(": Error:"); at != std::string_view::npos) line = utf8::trim(line.substr(at + 8));
    if (line.starts_with("Error:")) line = utf8::trim(line.substr(6));
    return gateway::first_chars(utf8::trim(line), 240);
}

bool folder_ok(const fs::path& path) { return context::folder_ok(path); }

// Always the command line, with no "not confirmed" wording for writes, unlike context::cli_reply.
// The output is returned untrimmed.
Result<std::string> cli_tool(std::string_view tool, const Json& arguments, const fs::path& folder) {
    auto ran = instance::run_argv_env(context::tool_argv(tool, arguments, folder), folder, std::nullopt,
                                   instance::shell_limit(), {});
    if (!ran) return fail(ran.error());
    if (ran->success) {
        if (blank(ran->out)) return fail("Corvex answered nothing.");
        return ran->out;
    }
    return fail(first_line(blank(ran->err) ? ran->out : ran->err));
}

// An answer must have a content array to count as a result. The error flag is tested before
// blankness, so a failed tool without text is still reported through first_line().
Result<std::string> result_text(const Json& answer) {
    const Json* content = member(answer, "content");
    if (!content || !content->is_array()) return fail("Corvex answered without a result.");
    std::string text = instance::tool_text(answer);
    const Json* is_error = member(answer, "isError");
    if (is_error && is_error->is_boolean() && is_error->get<bool>()) return fail(first_line(text));
    if (blank(text)) return fail("Corvex answered nothing.");
    return text;
}

}  // namespace intel
}  // namespace corvex
