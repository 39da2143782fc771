/*
 * Sends bus messages by three paths and turns each outcome into ids, a failure sentence or an
 * answer document. post_at serves ordinary recipients, through the running instance here or the
 * command line on a host. post_cloud serves a vault address: it looks up the agent registered for
 * the session, then posts under that agent's id. post_cloud_signed hands the same kind of message
 * to a signer and works only for this computer. Both vault paths run vault_checks before anything
 * is sent.
 */
#include "bus/posts.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "base/json_parse.hpp"
#include "base/text.hpp"
#include "bus/post_answer.hpp"
#include "companion/cloud_doc.hpp"
#include "companion/cloud_run.hpp"
#include "companion/instance_channel.hpp"
#include "companion/instance_writes.hpp"
#include "bus/signer.hpp"
#include "hostfs/link.hpp"

namespace corvex::bus {
namespace {

using namespace std::chrono_literals;

// Carries no "code"; answers that a caller must tell apart by code are built separately.
Json refusal(std::string_view sentence) {
    Json out = Json::object();
    out["ok"] = false;
    out["error"] = sentence;
    return out;
}

// The checks both vault posts make first, in this order.
std::optional<Json> vault_checks(const std::string& address, const std::string& kind, const std::string& root) {
    if (!vault_address_ok(address)) return refusal("Not a vault bus address (#workspace/vault).");
    if (kind != "question" && kind != "progress") {
        return refusal("A message to your team's Corvex is a question or a progress note.");
    }
    if (root.empty()) return refusal("A message to your team's Corvex needs its project.");
    return std::nullopt;
}

// One to 64 characters, starting with a letter or digit: "team-1" passes, ".team" and "-team" do
// not. A slash is never accepted, which vault_address_ok depends on.
bool name_ok(std::string_view name) {
    if (name.empty() || name.size() > 64 || !text::is_ascii_alnum(name.front())) return false;
    for (char c : name) {
        if (!text::is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

// The session under which the Orchestrator's conversation is registered.
bool session_ok(std::string_view s) {
    // Unlike a name, a session may start with punctuation. It travels as an environment value, not
    // as a command-line argument.
    if (s.empty() || s.size() > 128) return false;
    for (char c : s) {
        if (!text::is_ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
    }
    return true;
}

// An agent id that is safe as one command-line value.
bool agent_id_ok(std::string_view s) {
    // The first character must be a letter or digit, so an id can never start with "-" and be
    // taken for an option.
    if (s.empty() || s.size() > 128 || !text::is_ascii_alnum(s.front())) return false;
    for (char c : s) {
        if (!text::is_ascii_alnum(c) && c != '@' && c != '-' && c != '.' && c != ':' && c != '_') return false;
    }
    return true;
}

// Marks a successful answer that says nothing about the cloud. Refusals stay untouched, and so
// does an answer with a known state, even "withheld".
void add_note(Json& answer) {
    if (answer.value("ok", false) != true) return;
    auto cloud = answer.find("cloud");
    if (cloud == answer.end() || cloud->is_null()) answer["note"] = kNoteUnsaid;
}

// Returns the message ids, and only when the reply accounts for the whole send. Any reply that
// falls short of that becomes a failure saying the send is unconfirmed, not that it did not
// happen.
Result<std::vector<std::string>> post_here(const std::vector<std::string>& to, const std::string& message,
                                           const std::optional<std::string>& project_root,
                                           const std::optional<std::string>& thread) {
    Json body = Json::object();
    body["message"] = message;
    // No recipients means everyone; the body carries either "broadcast" or "to", never both.
    if (to.empty()) {
        body["broadcast"] = true;
    } else {
        body["to"] = to;
    }
    if (thread && !thread->empty()) body["thread"] = *thread;
    if (project_root && !project_root->empty()) body["project_root"] = *project_root;

    auto posted = instance::post_with("agent.post", body, {});
    if (std::holds_alternative<instance::Posted::NotOffered>(posted.outcome)) {
        const int reach = instance::reach();
        return fail(std::string(reach >= 2 ? kNoAgentPost : kNotRunning));
    }
    // Kept apart from NotOffered because the message may already be out, and a blind retry could
    // send it twice.
    if (auto* un = std::get_if<instance::Posted::Unconfirmed>(&posted.outcome)) {
        return fail(fmt::format(
            "Corvex did not confirm the message ({}). It may have been sent; look in Messages before sending it again.",
            un->sentence));
    }
    // Relies on Answered being the one outcome left after the two tests above; std::get throws for
    // any other.
    const auto& reply = std::get<instance::Posted::Answered>(posted.outcome).reply;
    auto doc = reply.json();
    if (!doc) return fail(std::string(kUnconfirmed));
    // Tested before the kind, so a refusal reaches the person in its own words instead of as
    // unconfirmed.
    if (auto refused = cloud::local_error(*doc)) return fail(refused->message);
    // is_object must come first, since value throws on other types. A missing kind reads as null
    // and fails the comparison.
    if (!doc->is_object() || doc->value("kind", Json()) != "agent.post") return fail(std::string(kUnconfirmed));
    auto ids = doc->find("ids");
    if (ids == doc->end() || !ids->is_array()) return fail(std::string(kUnconfirmed));
    std::vector<std::string> out;
    for (const auto& id : *ids) {
        if (!id.is_string()) return fail(std::string(kUnconfirmed));
        out.push_back(id.get<std::string>());
    }
    // One id per recipient, or exactly one for a broadcast: anything else
    // does not say what was sent.
    if (out.size() != (to.empty() ? 1 : to.size())) return fail(std::string(kUnconfirmed));
    return out;
}

}  // namespace

// Splits at the first slash and checks both halves as names. "#team/vault" passes; "#a/b/c" fails
// because its second half, "b/c", contains a slash.
bool vault_address_ok(std::string_view address) {
    if (!address.starts_with("#")) return false;
    address.remove_prefix(1);
    auto slash = address.find('/');
    if (slash == std::string_view::npos) return false;
    return name_ok(address.substr(0, slash)) && name_ok(address.substr(slash + 1));
}

// Expands a leading tilde to the host's own home directory. Only "~" and "~/..." are expanded;
// "~other/x" comes back unchanged, as does any root when the host's home is unknown or not an
// absolute path.
std::string host_root(const hostfs::At& at, const std::string& root) {
    if (at.here() || !(root == "~" || root.starts_with("~/"))) return root;
    auto home = hostfs::home(*at.alias());
    if (!home || home->empty() || home->front() != '/') return root;
    std::string h = *home;
    while (!h.empty() && h.back() == '/') h.pop_back();
    // substr(1) drops the tilde but keeps its slash, which is why trailing slashes of the home
    // were removed: "/home/dev/" and "~/app" give "/home/dev/app".
    return h + root.substr(1);
}

Result<std::vector<std::string>> post_at(const hostfs::At& at, const std::vector<std::string>& to,
                                         const std::string& message, const std::optional<std::string>& project_root,
                                         const std::optional<std::string>& thread) {
    if (at.here()) return post_here(to, message, project_root, thread);
    // Required on a host because the root is handed to corvex_text and is also an argument of the
    // post; the local path can do without it.
    if (!project_root || project_root->empty()) return fail(std::string(kNoProjectOnHost));
    const std::string root = host_root(at, *project_root);
    // An empty thread counts as none, as in post_here.
    const auto argv = hostfs::cv::bus_post(to, message, thread && !thread->empty() ? thread : std::nullopt,
                                           std::nullopt, root);
    TRY(auto ran, at.corvex_text(root, argv));
    Json answer = post_answer(cloud::json_doc(ran.text));
    // post_answer sets a string "error" whenever ok is false and keeps only string ids, so neither
    // get below can throw.
    if (answer["ok"] != true) return fail(answer["error"].get<std::string>());
    std::vector<std::string> ids;
    for (const auto& id : answer["ids"]) ids.push_back(id.get<std::string>());
    return ids;
}

// Shared by each case where no usable agent is found: an ill-formed session, a listing without
// agents, no active match, or an id that fails agent_id_ok.
Json not_connected() {
    Json out = Json::object();
    out["ok"] = false;
    out["code"] = "orchestrator_not_registered";
    out["error"] = "The Orchestrator is not connected to Corvex yet. Restart the Orchestrator, then try again.";
    return out;
}

// A document in the standard output decides the answer, whatever the exit status was. Without one
// the result is always a refusal, drawn from the text of both streams.
Json cli_answer(std::string_view out, std::string_view err) {
    if (auto doc = cloud::json_doc(out)) return post_answer(doc);
    const std::string both = std::string(out) + std::string(err);
    // Recognises a command line that lacks the command by its wording, in either stream, and gives
    // it the code "unsupported" so callers can tell it from other refusals.
    if (both.find("unknown command") != std::string::npos || both.find("unrecognized subcommand") != std::string::npos) {
        Json r = Json::object();
        r["ok"] = false;
        r["code"] = "unsupported";
        r["error"] = "Messages to your team's Corvex need a newer Corvex (agent-bus/1 bus post).";
        return r;
    }
    std::string line = "Corvex gave no answer.";
    bool found = false;
    // The error stream is searched first, as it is likelier to name the cause. The first line that
    // is not blank becomes the sentence, and the default stands when both streams are blank.
    for (std::string_view text : {err, out}) {
        for (auto l : utf8::trimmed_lines(text)) {
            if (!l.empty()) {
                line = std::string(l);
                found = true;
                break;
            }
        }
        if (found) break;
    }
    return refusal(cloud::clean(line, 240));
}

// Runs two commands through the given runner: list the agents, then post as the one whose
// app_session_id equals the session. The runner hides whether they run here or on a host.
Json post_as_orchestrator(const RunCv& run, const std::string& session, const std::string& address,
                          const std::string& message, const std::string& kind, const std::optional<std::string>& thread,
                          const std::string& project_root) {
    auto listed = run(hostfs::cv::agent_list());
    if (!listed) return refusal(listed.error());
    std::optional<Json> doc;
    // The whole output is tried as JSON first, which covers a bare array; cloud::json_doc is the
    // fallback when other text surrounds the document.
    if (auto parsed = parse_json(utf8::trim(listed->out))) doc = std::move(*parsed);
    if (!doc) doc = cloud::json_doc(listed->out);
    // json_doc has already failed on this output, so cli_answer can only return a refusal here.
    if (!doc) return cli_answer(listed->out, listed->err);
    const Json* agents = nullptr;
    if (doc->is_array()) {
        agents = &*doc;
    } else if (doc->is_object()) {
        auto it = doc->find("agents");
        if (it != doc->end() && it->is_array()) agents = &*it;
    }
    if (!agents) return not_connected();
    std::optional<std::string> id;
    // Takes the first entry with the right session, an active status in any letter case, and a
    // string id. "agent_id" is preferred over "id"; an entry with neither is passed over, so a
    // later match can still serve.
    for (const auto& a : *agents) {
        if (!a.is_object()) continue;
        auto app = a.find("app_session_id");
        auto status = a.find("status");
        if (app == a.end() || !app->is_string() || app->get_ref<const std::string&>() != session) continue;
        if (status == a.end() || !status->is_string() || text::lower_ascii(status->get<std::string>()) != "active") {
            continue;
        }
        auto aid = a.find("agent_id");
        if (aid != a.end() && aid->is_string()) {
            id = aid->get<std::string>();
        } else if (auto other = a.find("id"); other != a.end() && other->is_string()) {
            id = other->get<std::string>();
        } else {
            continue;
        }
        break;
    }
    // The id comes from command output and becomes an argument of the next command, so its form is
    // checked first.
    if (!id || !agent_id_ok(*id)) return not_connected();
    auto posted = run(hostfs::cv::bus_post_as(*id, {address}, message, thread && !thread->empty() ? thread : std::nullopt,
                                              kind, project_root));
    if (!posted) return refusal(posted.error());
    return cli_answer(posted->out, posted->err);
}

Json post_cloud(const hostfs::At& at, const std::string& address, const std::string& message, const std::string& kind,
                const std::optional<std::string>& thread, const std::string& project_root, const std::string& session) {
    if (auto refused = vault_checks(address, kind, project_root)) return *refused;
    // Checked before any command runs, since the session goes into the environment of both
    // commands.
    if (!session_ok(session)) return not_connected();
    const std::vector<std::pair<std::string, std::string>> env{{"COR_VEX_SESSION_ID", session}};
    Json answer;
    if (at.here()) {
        RunCv run = [&](const std::vector<std::string>& args) -> std::expected<CliRun, std::string> {
            // The lambda holds references to env and project_root; that works because the runner
            // is used only within this call.
            auto ran = instance::run_argv_env(args, project_root, std::nullopt, 25s, env);
            if (!ran) return std::unexpected(ran.error());
            return CliRun{ran->out, ran->success, ran->err};
        };
        answer = post_as_orchestrator(run, session, address, message, kind, thread, project_root);
    } else {
        // Resolved once, so the commands and the project argument of the post use the same path.
        const std::string root = host_root(at, project_root);
        RunCv run = [&](const std::vector<std::string>& args) -> std::expected<CliRun, std::string> {
            auto ran = at.corvex_env_text(root, args, env);
            if (!ran) return std::unexpected(ran.error().message);
            return CliRun{ran->text, ran->ok, ran->err};
        };
        answer = post_as_orchestrator(run, session, address, message, kind, thread, root);
        // Set on refusals too, so the person can see which host a failure belongs to.
        answer["machine"] = *at.alias();
    }
    add_note(answer);
    return answer;
}

// Needs no session or agent lookup, unlike post_cloud. A project on another host is refused before
// the signer is used.
Json post_cloud_signed(const Signer& signer, const hostfs::At& at, const std::string& address,
                       const std::string& message, const std::string& kind, const std::optional<std::string>& thread,
                       const std::string& project_root) {
    if (auto refused = vault_checks(address, kind, project_root)) return *refused;
    if (!at.here()) {
        Json r = Json::object();
        r["ok"] = false;
        r["code"] = "signature_required";
        r["error"] =
            "Team messages are signed on this computer, so a message for a project on another computer cannot be "
            "sent from here yet. Nothing was sent.";
        return r;
    }
    Json fields = Json::object();
    // A single address still goes as an array. An empty thread is left out of the fields, not sent
    // as an empty string.
    fields["to"] = Json::array({address});
    fields["message"] = message;
    fields["category"] = kind;
    fields["project_root"] = project_root;
    if (thread && !thread->empty()) fields["thread_id"] = *thread;
    return send_signed(signer, Signed::Bus, fields);
}

}  // namespace corvex::bus
