/*
 * Builds the guide for agents as one Markdown text and hands it out in three ways: on standard
 * output, as a file in the data folder and as JSON for a command. current makes the text anew on
 * each call from the tool catalogue and the caller rights, so no copy is kept in memory and the
 * three ways need no order among them. Questions about rights all end in may_call, which is why
 * the table of tools and the lists by caller agree.
 */
#include "endpoint/agent_help.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/neighbours.hpp"
#include "app_state/app_state.hpp"
#include "base/fd_io.hpp"
#include "base/state_file.hpp"
#include "base/unique_fd.hpp"
#include "command/call.hpp"
#include "command/registry.hpp"
#include "orchestrator/caller.hpp"
#include "orchestrator_tools/catalogue.hpp"
#include "platform/platform.hpp"

namespace corvex::agent_help {
namespace fs = std::filesystem;
using agents::CallerKind;

namespace {

constexpr std::string_view kFile = "agent-help.md";

// The check answers with a reason when it refuses, so an empty optional means allowed; the reason
// itself is dropped here. An empty Authorize falls back to the app's own rights.
bool may_call(const Authorize& authorize, CallerKind kind, std::string_view tool) {
    return !(authorize ? authorize(kind, tool) : caller::authorize(kind, tool)).has_value();
}

std::vector<std::string> tool_names(const Sources& sources) {
    std::vector<std::string> names;
    // Declared outside the conditional so that tools can refer to the injected catalogue until the
    // function ends.
    Json given;
    const Json& tools = sources.tools ? (given = sources.tools()) : queen::tools();
    if (!tools.is_array()) return names;
    for (const auto& entry : tools) {
        // Entries without a string name are left out. The others keep the catalogue's order, which
        // is also the order of the guide's table and lists.
        if (!entry.is_object()) continue;
        auto it = entry.find("name");
        if (it != entry.end() && it->is_string()) names.push_back(it->get<std::string>());
    }
    return names;
}

std::string ticked(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += "`" + names[i] + "`";
    }
    return out;
}

// The cells go in unescaped, so a caller has to escape a pipe character within a cell itself.
std::string row(std::string_view a, std::string_view b) {
    return fmt::format("| {} | {} |\n", a, b);
}

}  // namespace

std::string exe() {
    std::error_code ec;
    // The error_code form keeps a failed read of the link from throwing, so the function can fall
    // back to the plain name.
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return "corvex-workspace";
    return p.string();
}

// Made to be appended to a finished sentence: it brings its own leading space and full stop, and
// with no names it adds nothing, so no label is left dangling.
std::string also(std::string_view label, const std::vector<std::string>& names) {
    if (names.empty()) return {};
    return fmt::format(" {}: {}.", label, ticked(names));
}

std::string access(std::string_view tool, const Authorize& authorize) {
    const auto may = [&](CallerKind kind, std::string_view t) { return may_call(authorize, kind, t); };
    // Asked first because a tool open to outside agents is reported as open to every agent,
    // without asking about the other kinds.
    if (may(CallerKind::External, tool)) return "every agent";
    // The fixed order of the three questions sets the order of the words. A tool refused to
    // External and Worker but allowed to Queen and Lead collects two labels and gives
    // "Orchestrator and Lead".
    std::vector<std::string_view> labels;
    if (may(CallerKind::Queen, tool)) labels.push_back("Orchestrator");
    if (may(CallerKind::Worker, tool)) labels.push_back("workers");
    if (may(CallerKind::Lead, tool)) labels.push_back("Lead");
    // At most three labels can be collected, so the default case means exactly three.
    switch (labels.size()) {
    case 0: return "nobody";
    case 1: return fmt::format("{} only", labels[0]);
    case 2: return fmt::format("{} and {}", labels[0], labels[1]);
    default: return fmt::format("{}, {} and {}", labels[0], labels[1], labels[2]);
    }
}

std::string current(const fs::path& folder, const Sources& sources) {
    const auto may = [&](CallerKind kind, std::string_view t) { return may_call(sources.authorize, kind, t); };
    const std::string version = CORVEX_VERSION;
    const std::string e = exe();
    // Quoted for the command lines shown in the guide, so that a path with spaces stays one word
    // in a shell. The bare path in e is for client settings, where the command is a field of its
    // own.
    const std::string q = "\"" + e + "\"";
    const std::vector<std::string> names = tool_names(sources);

    // The last two lists hold only what goes beyond the first, since the guide introduces them
    // with "Also". A tool refused to External but allowed to Lead and Worker lands in both.
    std::vector<std::string> open_to_all, lead_also, worker_also;
    for (const auto& name : names) {
        const bool external = may(CallerKind::External, name);
        if (external) open_to_all.push_back(name);
        if (!external && may(CallerKind::Lead, name)) lead_also.push_back(name);
        if (!external && may(CallerKind::Worker, name)) worker_also.push_back(name);
    }

    std::string t;
    t += fmt::format("# Corvex {}: help for agents\n\n", version);
    t += fmt::format(
        "This guide is made by the installed app, version {}, from its own code: every command, file, "
        "tool and setting below exists in exactly this version. After an update, read it again with "
        "`{} agent-help`.\n\n",
        version, q);

    t += "## Connect\n\n";
    t += "The app is an MCP server for agents. Its binary bridges stdio to the running app, so the app "
         "must be open.\n\n";
    t += fmt::format("- Claude Code: `claude mcp add corvex -- {} mcp`\n", q);
    t += fmt::format("- Any other MCP client: command `{}`, argument `mcp`, over stdio.\n\n", e);
    t += "Without a Lead token the app knows you as an outside agent: you may call the tools open to "
         "every agent. The app checks every call; a refused call is logged with your process.\n\n";

    t += "## Commands\n\n";
    t += fmt::format("`<binary>` is `{}`.\n\n", q);
    t += row("Command", "What it does");
    t += row("---", "---");
    t += row("`<binary> mcp`", "The stdio MCP server; it forwards to the running app.");
    t += row("`<binary> agent-help`", "Prints this guide.");
    t += row("`<binary> tools`",
             "Lists the tools, one per line: its name and who may call it. `--json` prints the full "
             "list with each tool's parameters.");
    // The backslash before the pipe is for Markdown: a bare pipe would end the table cell there.
    t += row("`<binary> call <tool> [<arguments> \\| -]`",
             "Calls one tool without MCP, as an outside agent, through the same running app. The "
             "arguments are one JSON object; `-` reads them from stdin. Prints the tool's text; a "
             "refusal or a failed tool goes to stderr with exit code 1.");
    t += row("`<binary> keeper`, `<binary> engine`", "The app runs these itself. Do not start them.");
    t += "\n";

    t += fmt::format("## Tools ({})\n\n", names.size());
    t += row("Tool", "Who may call it");
    t += row("---", "---");
    // Uses the same authorize as the lists above, so a row cannot contradict the section that
    // follows.
    for (const auto& name : names) t += row("`" + name + "`", access(name, sources.authorize));
    t += "\n";
    t += "What each tool does and its parameters come with `tools/list`.\n\n";

    t += "## Who may call what\n\n";
    // Joining no names would leave the sentence with nothing after its colon, so this case has
    // wording of its own.
    if (open_to_all.empty()) {
        t += "- **Every agent**: no tool.\n";
    } else {
        t += fmt::format("- **Every agent**: {}.\n", ticked(open_to_all));
    }
    t += "- **Lead**: an agent whose MCP config sets `CORVEX_CLOUD_LEAD` to the Lead token the person "
         "created in Settings › Lead token.";
    t += also("Also", lead_also);
    t += " Never what the person decides in the app: approvals, plan scope, budget, task decisions, "
         "merges, verify.\n";
    t += "- **Workers**: sessions the app started with a role.";
    t += also("Also, for themselves and the helpers they started", worker_also);
    t += "\n";
    // Fixed wording that is not asked of may, unlike the lists above it, so a change to the rights
    // of Queen has to be carried over by hand.
    t += "- **Orchestrator**: every tool.\n\n";

    t += "## Files\n\n";
    t += fmt::format("In `{}`:\n\n", folder.string());
    t += row("File", "What it is");
    t += row("---", "---");
    // These rows are fixed descriptions. The files are not opened here, so no token value gets
    // into the guide.
    t += row("`agent-endpoint.json`",
             "Where the running app listens for agents (port and path): its path carries the token; "
             "never print, copy or send it. Rewritten at every start, readable only by you. The `mcp` "
             "bridge reads it; you never need to.");
    t += row("`agent-token`", "The agent endpoint's token. Never print, copy or send it.");
    t += row("`lead-token.json`", "Only a hash of the Lead token; the token itself is never stored.");
    t += row("`agent-help.md`", "This guide, written at every start.");
    t += "\n";

    t += "## Settings\n\n";
    t += row("Where", "What it changes for an agent");
    t += row("---", "---");
    t += row("Settings › Lead token",
             "Only the person creates, replaces or revokes it; it is shown once. A revoked token opens "
             "nothing from its next request on.");
    t += row("`CORVEX_CLOUD_LEAD`",
             "The environment variable the `mcp` bridge reads the Lead token from. Unset: you call as "
             "an outside agent.");
    t += row("Settings › Help & privacy › Help for agents", "Shows this guide and copies it.");
    return t;
}

Result<fs::path> write(const fs::path& folder) {
    const std::string text = current(folder);
    const fs::path target = folder / kFile;
    // The state files' temporary name, which the start-up sweep knows.
    const fs::path tmp = state_file::temporary_path(target);

    // O_EXCL makes the open fail if the temporary name is already there, and that file is then
    // left alone, since this process did not create it. The umask may narrow the mode 0644
    // further.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return fail(Error::from_errno(errno, tmp.string()));
    // Takes the error number by value: the caller reads errno before unlink runs and can change
    // it.
    auto failed = [&](int err) {
        ::unlink(tmp.c_str());
        return fail(Error::from_errno(err, tmp.string()));
    };
    if (auto w = fd_io::write_all(fd.get(), text); !w) {
        ::unlink(tmp.c_str());
        return fail(Error::from_errno(w.error()));
    }
    // The data has to reach the disk before the rename. Otherwise a crash could leave the final
    // name on a file with missing content.
    if (::fsync(fd.get()) != 0) return failed(errno);
    // release gives up ownership first, so the descriptor is not closed a second time by UniqueFd,
    // and an error from close is still seen.
    if (::close(fd.release()) != 0) return failed(errno);
    // The rename replaces an older guide in one step, so a reader finds either the old text or the
    // new one, whole.
    if (::rename(tmp.c_str(), target.c_str()) != 0) return failed(errno);
    return target;
}

int main() {
    const std::string text = current(platform::app_data_dir());
    // The text already ends with the line break of its last table row, so none is added.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return 0;
}

Json describe(const fs::path& folder) {
    Json out = Json::object();
    out["version"] = CORVEX_VERSION;
    // Built anew and not read from the file, so the text is there even when path is null.
    out["text"] = current(folder);
    std::error_code ec;
    const fs::path file = folder / kFile;
    // An error while looking, such as a missing folder, lands in ec and gives a null path instead
    // of an exception.
    if (fs::is_regular_file(file, ec)) {
        out["path"] = file.string();
    } else {
        out["path"] = nullptr;
    }
    out["command"] = fmt::format("\"{}\" agent-help", exe());
    return out;
}

void register_commands(command::Registry& registry) {
    registry.add("agent_help", [](command::Call& call) -> Result<Json> {
        // The folder as the shell resolves it; the state's folder is the same one.
        if (command::Host* host = call.host()) {
            if (auto folder = host->data_dir()) return describe(*folder);
        }
        TRY(auto state, call.state());
        return describe(state->data_dir);
    });
}

}  // namespace corvex::agent_help
