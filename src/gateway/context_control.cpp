// Control actions on a project's context and the companion's checkpoints.
#include "gateway/context.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <variant>

#include "base/utf8.hpp"
#include "companion/cloud_doc.hpp"
#include "companion/instance_writes.hpp"
#include "gateway/words.hpp"

namespace corvex::context {
namespace {

using gateway::is_text;
using gateway::member;
using gateway::text_of;

// The Windows verbatim path prefix. Unescaped it is four characters: two backslashes, a question
// mark and a backslash.
constexpr std::string_view kVerbatim = "\\\\?\\";

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A copy without a leading verbatim prefix and with "\" written as "/".
std::string normalised(std::string_view path) {
    // The prefix has to go before the slashes are turned, since afterwards it would no longer
    // match. So \\?\C:\work\a.c becomes C:/work/a.c.
    if (path.starts_with(kVerbatim)) path.remove_prefix(kVerbatim.size());
    std::string out(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// Judges the target as it was given, before normalised has touched it. A drive letter needs a
// slash behind it: "C:/a" is absolute, while "C:a" is not and is turned down later by target_rest
// for its colon.
bool absolute_any(std::string_view target) {
    if (target.starts_with('/')) return true;
    if (target.size() >= 4 && target.starts_with(kVerbatim)) return true;
    return target.size() >= 3 && ascii_letter(target[0]) && target[1] == ':' && (target[2] == '\\' || target[2] == '/');
}

// Callers pass the flag as it stands after their last tool call, because tool_on may switch it to
// the command line on the way; the answer then names the way really taken.
Json result(bool cli, const char* key, Json value) {
    Json out = Json::object();
    out["via"] = cli ? "cli" : "service";
    out[key] = std::move(value);
    return out;
}

Result<Json> remove_overlay(const fs::path& folder, std::string_view target) {
    // Overlays are stored by absolute path on this platform.
    if (!target.starts_with('/')) return fail(std::string(kNoProject));
    const std::string root = folder.string();
    // Both paths are quoted because the words become part of one command text, unlike the JSON
    // body below, which carries them as they are.
    const std::string words =
        "overlays remove --json --path " + gateway::sq(target) + " --project-root " + gateway::sq(root);
    Json body = Json::object();
    body["path"] = std::string(target);
    body["project_root"] = root;

    // The way is picked once. Service falls back to the command line only when the post was
    // neither answered nor left unconfirmed; those two outcomes return at once, so a removal that
    // may have happened is not sent a second time.
    Via via = offered_now("overlays.removed");
    if (via == Via::Neither) return fail(unsupported_sentence("overlays.removed"));
    if (via == Via::Service) {
        instance::Posted posted = instance::post_with("overlays.removed", body, {});
        if (auto* unconfirmed = std::get_if<instance::Posted::Unconfirmed>(&posted.outcome))
            return fail(service_unconfirmed(unconfirmed->sentence));
        if (auto* answered = std::get_if<instance::Posted::Answered>(&posted.outcome))
            return removal_result(answered->reply.json(), Way::Service);
        // offered_now stopped at the service, so the command line's own list still has to be asked
        // before its command is tried.
        const auto kinds = cli_kinds();
        if (std::find(kinds.begin(), kinds.end(), "overlays.removed") == kinds.end())
            return fail("Corvex's service does not offer it now, and its command line has no such command. Nothing "
                        "was changed.");
    }
    // Reached for Cli directly or after the service fell away. A failed run may still have removed
    // the overlay, hence the not-confirmed wording instead of a plain failure.
    auto ran = instance::run("cor-vex " + words, folder);
    if (!ran) return fail(not_confirmed(ran.error()));
    return removal_result(cloud::json_doc(ran->out), Way::Cli);
}

}  // namespace

bool view_ok(std::string_view view) {
    static constexpr std::array<std::string_view, 7> kViews = {"map",       "full",       "diff",      "entropy",
                                                               "reference", "aggressive", "signatures"};
    return std::find(kViews.begin(), kViews.end(), view) != kViews.end();
}

std::optional<std::string> priority_value(std::string_view value) {
    std::string_view t = utf8::trim(value);
    // from_chars accepts a minus but no plus sign, so one plus is taken off here. "+0.5" is read
    // as 0.5, while "++0.5" still fails.
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The end check refuses trailing text: "0.5x" parses as 0.5 but stops before the x.
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    // from_chars also reads "nan", and both range comparisons are false for it, so it needs its
    // own test. "inf" falls to the upper bound.
    if (std::isnan(v) || v < 0.0 || v > 1.0) return std::nullopt;
    if (v == 0.0) v = 0.0;  // "-0" is written "0.00"
    // Rounding happens after the range check, so 0.999 is sent as "1.00" and 0.004 as "0.00".
    return fmt::format("{:.2f}", v);
}

std::optional<std::string> target_rest(std::string_view folder, std::string_view target) {
    // Trailing slashes are dropped so that the separator test below works for "/work/app" and
    // "/work/app/" alike. The folder "/" becomes an empty root, and "/a" then gives "a".
    std::string root = normalised(folder);
    while (!root.empty() && root.back() == '/') root.pop_back();
    std::string rest = normalised(target);
    if (absolute_any(target)) {
        // The character after the root must be a slash, or a sibling would pass: with root
        // "/work/app", "/work/app/src/a.c" gives "src/a.c" and "/work/app2/a.c" is refused. The
        // folder itself is refused by the size test, which also keeps the index in range.
        if (rest.size() <= root.size() || !rest.starts_with(root) || rest[root.size()] != '/') return std::nullopt;
        rest.erase(0, root.size() + 1);
    }
    if (rest.empty() || rest.find('\n') != std::string::npos) return std::nullopt;
    std::string_view pieces = rest;
    while (true) {
        // Without a further slash, substr takes all that is left, so the last piece is checked too
        // before the loop ends. "src//a.c" and "src/" both fail on an empty piece.
        const std::size_t slash = pieces.find('/');
        std::string_view piece = pieces.substr(0, slash);
        if (piece.empty() || piece == ".." || piece.find(':') != std::string_view::npos) return std::nullopt;
        if (slash == std::string_view::npos) break;
        pieces.remove_prefix(slash + 1);
    }
    return rest;
}

// The target is copied unchecked; control has tested it against the folder before calling this.
Result<Json> control_args(std::string_view action, std::string_view target, const std::optional<std::string>& value) {
    Json args = Json::object();
    args["action"] = std::string(action);
    args["target"] = std::string(target);
    args["scope"] = "project";
    if (action == "pin" || action == "reset" || action == "mark_outdated") return args;
    if (action == "exclude") {
        args["reason"] = "kept out in Corvex Code";
        return args;
    }
    if (action == "set_view") {
        // The trimmed view is both tested and sent, so " map " goes out as "map". A missing value
        // gets the same refusal as an unknown view.
        std::string_view view = value ? utf8::trim(*value) : std::string_view();
        if (!value || !view_ok(view)) return fail("Pick one of Corvex's views.");
        args["value"] = std::string(view);
        return args;
    }
    if (action == "set_priority") {
        auto priority = value ? priority_value(*value) : std::nullopt;
        if (!priority) return fail("A priority is a number from 0 to 1.");
        // Sent as text with two decimals, not as a JSON number.
        args["value"] = *priority;
        return args;
    }
    return fail("unknown action " + gateway::echo(action));
}

// Shared by both ways of remove_overlay. An error document is a definite refusal and passes on its
// own message; a missing, incomplete or unexpected document leaves the outcome open and is
// reported as not confirmed.
Result<Json> removal_result(const std::optional<Json>& doc, Way via) {
    if (!doc) return fail(not_confirmed("Corvex answered without a document"));
    const Json* kind = member(*doc, "kind");
    if (is_text(kind, "error")) {
        const Json* error = member(*doc, "error");
        const Json* message = error ? member(*error, "message") : nullptr;
        return fail(message && message->is_string() ? message->get<std::string>() : std::string("Corvex refused it."));
    }
    if (is_text(kind, "overlays.removed")) {
        // Collects the names of absent or wrongly typed fields; with both gone the sentence ends
        // in "path, removed". Only the type of removed is tested, so a document saying false is
        // still handed back as a result.
        std::string missing;
        const Json* path = member(*doc, "path");
        const Json* removed = member(*doc, "removed");
        if (!path || !path->is_string()) missing = "path";
        if (!removed || !removed->is_boolean()) missing += missing.empty() ? "removed" : ", removed";
        if (!missing.empty()) return fail(not_confirmed("Corvex's answer has no " + missing));
        return result(via == Way::Cli, "doc", *doc);
    }
    return fail(not_confirmed("Corvex answered with something else"));
}

Result<Json> control(const fs::path& folder, std::string_view action, std::string_view target,
                     const std::optional<std::string>& /*path: accepted, not read*/,
                     const std::optional<std::string>& value) {
    // target_rest serves only as a gate here: its shortened path is dropped and the target travels
    // on as given.
    if (!folder_ok(folder) || !target_rest(folder.string(), target)) return fail(std::string(kNoProject));
    // These two must branch off before control_args, which would refuse them as unknown actions.
    if (action == "unpin" || action == "include") return remove_overlay(folder, target);
    TRY(Json args, control_args(action, target, value));
    // Asked only after the arguments are accepted, so a refused action costs no question to the
    // companion.
    bool cli = route();
    TRY(std::string text, tool_on(cli, true, "ctx_control", args, folder));
    // An older companion answers an action it does not know with a text.
    if (text.find("unknown action") != std::string::npos) return fail(first_line(text));
    return result(cli, "text", first_line(text));
}

std::string short_ref(std::string_view reference) {
    // Cutting inside a multi-byte character would leave broken UTF-8, so such a reference stays
    // whole. "a1b2c3d4e5" gives "a1b2c3d"; exactly seven bytes are unchanged.
    if (reference.size() > 7 && utf8::is_boundary(reference, 7)) return std::string(reference.substr(0, 7));
    return std::string(reference);
}

Result<Json> checkpoint(const fs::path& folder, std::string_view action, const std::optional<std::string>& reference,
                        const std::optional<std::string>& message) {
    if (!folder_ok(folder)) return fail(std::string(kNoProject));
    const std::string ref = reference.value_or("");
    if (action == "snapshot") {
        std::string_view given = message ? utf8::trim(*message) : std::string_view();
        Json args = Json::object();
        args["action"] = "snapshot";
        // A missing or blank message gets the default label.
        args["message"] = given.empty() ? std::string("Snapshot from Corvex") : std::string(given);
        bool cli = route();
        TRY_VOID(tool_on(cli, true, "ctx_checkpoint", args, folder));
        return result(cli, "text", "");
    }
    if (action != "diff" && action != "restore") return fail("unknown action " + gateway::echo(action));

    // For diff and restore the project's own list decides which references are accepted, so it is
    // read before any tool call. Without a readable list nothing is compared or restored.
    Json list = checkpoints(folder);
    if (!is_text(member(list, "state"), "ok")) {
        const Json* why = member(list, "why");
        return fail(why && why->is_string() ? why->get<std::string>() : std::string("Corvex has no checkpoint list."));
    }
    bool listed = false;
    const Json* doc = member(list, "doc");
    const Json* entries = doc ? member(*doc, "checkpoints") : nullptr;
    // An empty or missing reference skips the search and ends in the refusal below. An entry
    // matches by its ref or its id.
    if (!ref.empty() && entries && entries->is_array())
        for (const Json& e : *entries)
            if (is_text(member(e, "ref"), ref) || is_text(member(e, "id"), ref)) {
                listed = true;
                break;
            }
    if (!listed) return fail("That checkpoint is not in this project's list.");
    bool cli = route();

    if (action == "diff") {
        Json args = Json::object();
        args["action"] = "diff";
        args["from"] = ref;
        // The only call here marked as not writing, since a comparison changes nothing.
        TRY(std::string text, tool_on(cli, false, "ctx_checkpoint", args, folder));
        return result(cli, "text", text);
    }
    Json save = Json::object();
    save["action"] = "snapshot";
    save["message"] = "Before restoring " + short_ref(ref) + " (Corvex)";
    // The restore goes ahead only once this snapshot has succeeded. Both calls share the flag, so
    // if the service drops out during the snapshot, the restore goes straight to the command line.
    if (auto saved = tool_on(cli, true, "ctx_checkpoint", save, folder); !saved)
        return fail("Nothing was restored: the current state could not be saved first (" + saved.error().message + ").");
    Json args = Json::object();
    args["action"] = "restore";
    args["ref"] = ref;
    TRY_VOID(tool_on(cli, true, "ctx_checkpoint", args, folder));
    return result(cli, "text", "");
}

}  // namespace corvex::context
