/*
 * Builds the agent profiles in code and turns them into JSON, shell lines and argument lists. Each
 * builder sets the id, lets apply_access fill the name, sign-in and key variables from it, then
 * adds launch, attachment and capabilities, some derived from what is already set. A lookup
 * searches a freshly built list, so a caller may change its copy without affecting others. "{id}"
 * and "{model}" stay in the profiles as written until agent_tui_line and model_args replace them.
 */
#include "agents/catalog.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "access_tables/tables.hpp"
#include "agents/events.hpp"
#include "base/text.hpp"

namespace corvex::agents {

namespace {

using Words = std::vector<std::string>;

Words words(std::initializer_list<std::string_view> list) { return Words(list.begin(), list.end()); }

// Fills name, sign_in and key_env from the model-access tables; an id they
// do not know keeps its id as its name and gets no sign-in and no key variables.
void apply_access(AgentProfile& p) {
    // Needs `p.id` set. It also overwrites `p.name`, so a builder that wants its own name sets it
    // after this call.
    access_tables::CatalogFacts facts = access_tables::catalog_facts(p.id);
    p.name = std::move(facts.name);
    p.sign_in = std::move(facts.sign_in);
    p.key_env = std::move(facts.key_env);
}

// One row of the protocol launch table.
struct AcpRow {
    std::string_view id;
    // The first word becomes the binary and the rest its arguments, so the list must not be empty:
    // acp_profile takes front() unchecked. The list only views an array, which lives as long as
    // the table because the rows are brace-initialised in place.
    std::initializer_list<std::string_view> binary_and_args;
    std::initializer_list<std::string_view> tui_resume;
    std::optional<std::string_view> adapter;
    std::string_view agent_hooks;
    std::optional<std::string_view> setup_key;
};

// `profiles()` keeps this row order. If a row is removed, the 10 must shrink with it: a left-over
// element would have an empty command list, which acp_profile cannot take.
const std::array<AcpRow, 10> kAcpRows = {{
    {"codex", {"codex-acp"}, {"codex", "resume", "{id}"}, "@agentclientprotocol/codex-acp", "governor", "codex"},
    {"copilot", {"copilot", "--acp"}, {"copilot", "--resume={id}"}, std::nullopt, "governor", "copilot"},
    {"gemini", {"gemini", "--experimental-acp"}, {"gemini", "--resume", "{id}"}, std::nullopt, "governor", "gemini"},
    {"cursor", {"cursor-agent", "acp"}, {"cursor-agent", "--resume={id}"}, std::nullopt, "governor", "cursor"},
    {"opencode", {"opencode", "acp"}, {"opencode", "--session", "{id}"}, std::nullopt, "", "opencode"},
    {"goose", {"goose", "acp"}, {"goose", "session", "--resume", "--session-id", "{id}"}, std::nullopt, "", "goose"},
    {"qwen", {"qwen", "--acp"}, {"qwen", "--resume", "{id}"}, std::nullopt, "", "qwen"},
    {"cline", {"cline", "--acp"}, {"cline", "--id", "{id}"}, std::nullopt, "enforce", "cline"},
    {"droid", {"droid", "exec", "--output-format", "acp"}, {"droid", "--resume", "{id}"}, std::nullopt, "", std::nullopt},
    {"kiro", {"kiro-cli", "acp"}, {"kiro-cli", "chat", "--resume-id", "{id}"}, std::nullopt, "enforce", "kiro"},
}};

std::optional<std::string> owned(std::optional<std::string_view> s) {
    return s ? std::optional<std::string>(std::string(*s)) : std::nullopt;
}

AgentProfile claude_profile() {
    AgentProfile p;
    p.id = "claude";
    apply_access(p);
    p.name = "Claude Code";
    p.driver = "claude-pty";
    p.launch = Launch{.binary = "claude",
                      .args = {"--session-id", "{id}"},
                      .resume_args = {"--resume", "{id}"},
                      .env = {},
                      .model_args = {"--model", "{model}"},
                      .adapter = std::nullopt,
                      .tui_resume = {}};
    p.attach = Attach{.mcp = true,
                      .hooks = "claude-settings",
                      .proxy = true,
                      .agent_hooks = "governor",
                      .setup_key = "claude",
                      .guide = true};
    p.caps = Caps{.chat = true, .approvals = true, .resume = true, .terminal = true, .queen = true};
    return p;
}

AgentProfile acp_profile(const AcpRow& row) {
    AgentProfile p;
    p.id = std::string(row.id);
    apply_access(p);
    p.driver = "acp";
    Words command = words(row.binary_and_args);
    p.launch.binary = command.front();
    // The droid row gives binary "droid" and args "exec", "--output-format", "acp"; a one-word row
    // such as codex leaves args empty.
    p.launch.args.assign(command.begin() + 1, command.end());
    p.launch.tui_resume = words(row.tui_resume);
    p.launch.adapter = owned(row.adapter);
    // The Codex adapter starts in "Auto review", where a model call, not the
    // person, approves what leaves the sandbox; read-only asks the person
    // before every edit, as the other agents do.
    if (p.id == "codex") p.launch.env = {{"INITIAL_AGENT_MODE", "read-only"}};
    // `proxy` follows the key variables that apply_access filled in, so that call has to come
    // first; an agent without key variables gets no proxy.
    p.attach = Attach{.mcp = true,
                      .hooks = "",
                      .proxy = !p.key_env.empty(),
                      .agent_hooks = std::string(row.agent_hooks),
                      .setup_key = owned(row.setup_key),
                      .guide = true};
    // Qwen runs its tools without asking, so it can neither be held to a role
    // nor handed to the Orchestrator.
    bool asks = p.id != "qwen";
    // `terminal` is true just when the row has words for reopening a session, the same list
    // agent_tui_line reads, so the two agree.
    p.caps = Caps{.chat = true,
                  .approvals = asks,
                  .resume = true,
                  .terminal = !p.launch.tui_resume.empty(),
                  .queen = asks};
    if (!asks) p.warning = "Runs tools without asking for approval";
    return p;
}

AgentProfile aider_profile() {
    AgentProfile p;
    p.id = "aider";
    apply_access(p);
    p.driver = "terminal";
    p.launch.binary = "aider";
    // No "{id}" here: the resume does not name a session. `tui_resume` stays empty, so
    // agent_tui_line answers none for this agent although `terminal` is true.
    p.launch.resume_args = {"--restore-chat-history"};
    p.caps = Caps{.chat = false, .approvals = false, .resume = true, .terminal = true, .queen = false};
    return p;
}


Json word_list(const Words& list) {
    Json out = Json::array();
    for (const auto& w : list) out.push_back(w);
    return out;
}

bool plain_shell_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-_./=:@%+,").find(c) != std::string_view::npos;
}

using text::is_ascii_alnum;

std::string replace_all(std::string word, std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text, so a replacement that itself contains `from` is
    // not replaced again and the loop ends. `from` must not be empty, since an empty match would
    // be found forever.
    for (std::size_t at = word.find(from); at != std::string::npos; at = word.find(from, at + to.size()))
        word.replace(at, from.size(), to);
    return word;
}

}  // namespace

Json AgentProfile::to_json() const {
    Json env_pairs = Json::array();
    // Two-element arrays rather than an object keep the order and any repeated name.
    for (const auto& [k, v] : launch.env) env_pairs.push_back(Json::array({k, v}));

    Json l = Json::object();
    l["binary"] = launch.binary;
    l["args"] = word_list(launch.args);
    l["resume_args"] = word_list(launch.resume_args);
    l["env"] = std::move(env_pairs);
    l["model_args"] = word_list(launch.model_args);
    l["adapter"] = text_or_null(launch.adapter);
    l["tui_resume"] = word_list(launch.tui_resume);

    Json a = Json::object();
    a["mcp"] = attach.mcp;
    a["hooks"] = attach.hooks;
    a["proxy"] = attach.proxy;
    a["agent_hooks"] = attach.agent_hooks;
    a["setup_key"] = text_or_null(attach.setup_key);
    a["guide"] = attach.guide;

    Json c = Json::object();
    c["chat"] = caps.chat;
    c["approvals"] = caps.approvals;
    c["resume"] = caps.resume;
    c["terminal"] = caps.terminal;
    c["queen"] = caps.queen;

    Json out = Json::object();
    out["id"] = id;
    out["name"] = name;
    out["driver"] = driver;
    out["launch"] = std::move(l);
    out["attach"] = std::move(a);
    out["caps"] = std::move(c);
    out["sign_in"] = word_list(sign_in);
    out["key_env"] = word_list(key_env);
    out["warning"] = text_or_null(warning);
    return out;
}

std::vector<AgentProfile> profiles() {
    std::vector<AgentProfile> out;
    out.reserve(12);
    out.push_back(claude_profile());
    for (const auto& row : kAcpRows) out.push_back(acp_profile(row));
    out.push_back(aider_profile());
    return out;
}

std::optional<AgentProfile> profile(std::string_view id) {
    for (auto& p : profiles()) {
        if (p.id == id) return std::move(p);
    }
    return std::nullopt;
}

std::string posix_word(std::string_view word) {
    // An empty word is not plain: it becomes '' so that the shell still sees an argument.
    bool plain = !word.empty();
    for (char c : word) plain = plain && plain_shell_char(c);
    if (plain) return std::string(word);
    std::string out = "'";
    for (char c : word) {
        // A single quote cannot stand inside single quotes, so it closes the quoting, adds an
        // escaped quote and opens it again: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}

std::optional<std::string> agent_tui_line(std::string_view agent, std::string_view id) {
    auto p = profile(agent);
    if (!p) return std::nullopt;
    // An id starting with "-" could be read as an option where it is a word of its own. The
    // characters accepted below are all plain to posix_word, so the id never causes quoting.
    if (id.empty() || !is_ascii_alnum(id.front())) return std::nullopt;
    for (char c : id) {
        if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return std::nullopt;
    }
    if (p->launch.tui_resume.empty()) return std::nullopt;
    std::string line;
    for (const auto& word : p->launch.tui_resume) {
        if (!line.empty()) line += ' ';
        // Replaced before quoting, so that prefix and id form one word: copilot with id "a1" gives
        // `copilot --resume=a1`.
        line += posix_word(replace_all(word, "{id}", id));
    }
    return line;
}

std::vector<std::string> model_args(const AgentProfile& p, const std::string& model) {
    if (model.empty()) return {};
    std::vector<std::string> out;
    // The words are not shell-quoted, as they form an argument list: claude with model "m1" gives
    // "--model", "m1".
    for (const auto& word : p.launch.model_args) out.push_back(replace_all(word, "{model}", model));
    return out;
}

bool claude_guided(bool wanted) {
    if (!wanted) return false;
    auto p = profile("claude");
    return p && p->attach.guide;
}

McpServer corvex_mcp() { return McpServer{.name = "cor-vex", .command = "cor-vex", .args = {}, .env = {}}; }

}  // namespace corvex::agents
