/*
 * Turns a role and the choices made for one session into a quoted argument text. role_args drives
 * the work: it looks the role up, fits it to the route, builds an argument list through
 * claude_args or, without a role, through override_args and permission_args, and quotes the list
 * only once it is complete. Choices travel as optionals, and one that fails its check counts as
 * absent. Two functions stand apart from this path and build no arguments: one words the refusal
 * of a role, the other picks the role whose rights apply.
 */
#include "roles/launch.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include <fmt/format.h>

#include "agents/catalog.hpp"
#include "app_state/app_state.hpp"
#include "attach/worker_prompt.hpp"
#include "base/utf8.hpp"
#include "remote/build_host.hpp"
#include "roles/builtin.hpp"
#include "roles/catalogue.hpp"
#include "roles/worker_mcp.hpp"

namespace corvex::roles {

namespace {

constexpr std::array<std::string_view, 5> kLaunchEfforts = {"low", "medium", "high", "xhigh", "max"};

// Absent, empty and rule-breaking names all give false, so a caller may dereference the optional
// after this one test.
bool usable_model(const std::optional<std::string>& model) { return model && !model->empty() && model_ok(*model); }

bool known_effort(const std::optional<std::string>& effort) {
    return effort && std::find(kLaunchEfforts.begin(), kLaunchEfforts.end(), *effort) != kLaunchEfforts.end();
}

// The entries kept of a tool list, joined by ",".
std::string tool_list(const std::vector<std::string>& tools) {
    std::vector<std::string_view> kept;
    for (const auto& t : tools) {
        // The comma is the separator of the joined list, so an entry holding one would read as two
        // tools. {"Read", "a,b", " ", "Bash"} gives "Read,Bash". Trimming serves only the blank
        // test; a kept entry goes out with its own spaces.
        if (t.size() > 200 || utf8::trim(t).empty() || t.find_first_of(",\n\r") != std::string::npos) continue;
        kept.push_back(t);
    }
    return fmt::format("{}", fmt::join(kept, ","));
}

}  // namespace

std::string default_permission() { return "default"; }

std::vector<std::string> override_args(const std::optional<std::string>& model,
                                       const std::optional<std::string>& effort) {
    std::vector<std::string> out;
    if (usable_model(model)) {
        // The pattern used when the catalogue has no "claude" profile or that profile lists no
        // model arguments.
        std::vector<std::string> pattern = {"--model", "{model}"};
        if (auto claude = agents::profile("claude"); claude && !claude->launch.model_args.empty())
            pattern = claude->launch.model_args;
        for (auto arg : pattern) {
            // 7 is the length of "{model}". The search resumes behind the inserted name, so the
            // name itself is not searched for the placeholder: "--model={model}" with "opus"
            // becomes "--model=opus".
            for (std::size_t at = arg.find("{model}"); at != std::string::npos; at = arg.find("{model}", at + model->size()))
                arg.replace(at, 7, *model);
            out.push_back(std::move(arg));
        }
    }
    if (known_effort(effort)) {
        out.emplace_back("--effort");
        out.push_back(*effort);
    }
    return out;
}

std::vector<std::string> permission_args(const std::optional<std::string>& permission) {
    if (permission && (*permission == "auto" || *permission == "default")) return {"--permission-mode", *permission};
    return {};
}

std::optional<std::string> start_permission(const std::optional<Role>& role,
                                            const std::optional<std::string>& requested) {
    // A requested mode outside these two, such as "plan", is ignored here and the role's own mode
    // decides.
    if (requested && (*requested == "auto" || *requested == "default")) return requested;
    if (!role) return std::nullopt;
    const std::string& p = role->permission;
    // A role set to "default" falls through to none, so no option is written for it, while a
    // requested "default" is returned and written out.
    if (p == "plan" || p == "auto" || p == "acceptEdits" || p == "dontAsk") return p;
    return std::nullopt;
}

std::vector<std::string> claude_args(const Role& role, const std::optional<std::string>& model,
                                     const std::optional<std::string>& effort,
                                     const std::optional<std::string>& permission, const BriefFacts& facts) {
    // The fallback to the role's value is not the last check: override_args tests both values
    // again, so a role whose own model is unusable starts without a model option.
    const std::optional<std::string> chosen_model = usable_model(model) ? model : std::optional(role.model);
    const std::optional<std::string> chosen_effort = known_effort(effort) ? effort : std::optional(role.effort);
    std::vector<std::string> out = override_args(chosen_model, chosen_effort);
    if (auto mode = start_permission(role, permission)) {
        out.emplace_back("--permission-mode");
        out.push_back(*mode);
    }
    if (!role.allow.empty()) {
        out.emplace_back("--allowedTools");
        out.push_back(tool_list(role.allow));
    }
    if (!role.deny.empty()) {
        out.emplace_back("--disallowedTools");
        out.push_back(tool_list(role.deny));
    }
    // The brief has to stay the last argument, because role_args adds the build-host note to
    // args.back().
    out.emplace_back("--append-system-prompt");
    out.push_back(brief_on(role, facts.repo, facts.solo, std::nullopt));
    return out;
}

void append_prompt(std::vector<std::string>& args, std::string_view text) {
    auto it = std::find(args.begin(), args.end(), "--append-system-prompt");
    if (it != args.end() && std::next(it) != args.end()) {
        *std::next(it) += "\n\n" + std::string(text);
        return;
    }
    args.emplace_back("--append-system-prompt");
    args.emplace_back(text);
}

std::string launch_text(const std::vector<std::string>& args, platform::Syntax syntax) {
    std::string out;
    for (const auto& a : args) out += " " + syntax.quote(a);
    return out;
}

std::string role_args(const app::AppState& state, const LaunchRequest& request,
                      std::vector<std::string>& mcp_configs) {
    std::optional<Role> found;
    // An empty role name counts as none, and a name that find does not know takes the same path as
    // a session without a role.
    if (request.role && !request.role->empty()) found = find(state.data_dir, *request.role);

    std::vector<std::string> args;
    std::optional<Role> fitted;
    if (found) {
        // The role returned here, not the one found, supplies the arguments and later the cloud
        // flag.
        auto [role, model] = for_route(*found, request.model, request.balance);
        args = claude_args(role, model, request.effort, request.permission, request.facts);
        // claude_args builds the brief without a task, so a session with one gets its brief built
        // again in place. This has to precede the build-host note, which the replacement would
        // otherwise discard.
        if (request.task) {
            auto it = std::find(args.begin(), args.end(), "--append-system-prompt");
            if (it != args.end() && std::next(it) != args.end())
                *std::next(it) = brief_on(role, request.facts.repo, request.facts.solo, request.task);
        }
        if (request.build_host && !args.empty()) args.back() += "\n\n" + build_host::note(*request.build_host);
        fitted = std::move(role);
    } else {
        args = override_args(request.model, request.effort);
        for (auto& a : permission_args(request.permission)) args.push_back(std::move(a));
    }
    if (request.worker_prompt) attach::with_worker_prompt(args);
    attach::with_team_decisions(args, request.team_decisions);

    // Quoting ends the work on the list: an argument added to `args` after this line would not
    // reach the returned text.
    std::string text = launch_text(args, request.syntax);
    if (fitted && fitted->cloud) {
        std::optional<std::string_view> lead;
        if (request.lead) lead = *request.lead;
        auto file = worker_mcp_config(state.data_dir, state.hook_port, state.agent_token, request.session, lead);
        if (file) {
            mcp_configs.push_back(file->string());
        } else {
            std::fprintf(stderr, "worker mcp config: %s\n", file.error().message.c_str());
        }
    }
    return text;
}

std::optional<std::string> corvex_refusal(const std::optional<Role>& role, const std::optional<std::string>& reason,
                                          const std::function<bool(const std::string&)>& is_corvex_model) {
    if (!role) return std::nullopt;
    std::string choice;
    // A role that names its source is decided by it alone. Without a source the model name
    // decides, and an empty name or one that is not a Corvex model gives no refusal.
    if (role->source == ModelSource::Own) return std::nullopt;
    if (role->source == ModelSource::Corvex) {
        choice = "Choose \u201cYour subscription\u201d for it";
    } else {
        const std::string model(utf8::trim(role->model));
        if (model.empty() || !is_corvex_model(model)) return std::nullopt;
        choice = "Choose \u201cYour subscription\u201d or one of its models for it";
    }
    std::string out = "The role \u201c" + role->name +
                      "\u201d runs on a model from Corvex, and Corvex cannot serve it for this session";
    if (reason) out += " (" + *reason + ")";
    out += ", so it did not start. " + choice +
           " under Settings \u203a Roles, or start it again when models from Corvex are available.";
    return out;
}

std::optional<Role> rights_role(const app::AppState& state, bool orchestrator, const std::optional<std::string>& role) {
    if (!role || role->empty()) return std::nullopt;
    const Registry reg = load(state.data_dir);
    // `found` points into `reg`, so the registry has to live until for_start returns. The role and
    // the enforcement switch come from the same load.
    const Role* found = reg.get(*role);
    if (!found) return std::nullopt;
    return for_start(orchestrator, reg.enforce_rights, *found);
}

}  // namespace corvex::roles
