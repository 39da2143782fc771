/*
 * Holds two constant tables, one of coding agents and one of model providers, and answers look-ups
 * by scanning them in order. The two are joined only through the wire: a provider fits an agent
 * when one of the agent's routes has the same one. The rows hold views of string literals and
 * never change, so returned pointers and spans stay valid until static destruction at exit.
 */
#include "access_tables/tables.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "platform/platform.hpp"

namespace corvex::access_tables {

namespace {

const std::vector<AgentRow>& agent_table() {
    // Rows are filled by position, in the field order of AgentRow, so an empty list must keep its
    // place. Building the table on the first call lets other static initialisers use it.
    static const std::vector<AgentRow> table = {
        {"claude", "Claude Code", {"claude"}, {"claude", "auth", "login"}, {".claude/.credentials.json"},
         {".claude.json"}, {{{"ANTHROPIC_API_KEY"}, Wire::Anthropic, {"ANTHROPIC_BASE_URL"}}}},
        {"codex", "Codex CLI", {"codex"}, {"codex", "login"}, {".codex/auth.json"}, {".codex/config.toml"},
         {{{"OPENAI_API_KEY", "CODEX_API_KEY"}, Wire::OpenAi, {"OPENAI_BASE_URL"}}}},
        {"copilot", "GitHub Copilot CLI", {"copilot"}, {"copilot", "login"}, {}, {".copilot/mcp-config.json"}, {}},
        {"gemini", "Gemini CLI", {"gemini"}, {"gemini"}, {".gemini/oauth_creds.json"}, {".gemini/settings.json"},
         {{{"GEMINI_API_KEY"}, Wire::Google, {"GEMINI_API_BASE_URL", "GOOGLE_GEMINI_BASE_URL"}}}},
        {"cursor", "Cursor CLI", {"cursor-agent"}, {"cursor-agent", "login"}, {}, {".cursor/mcp.json"}, {}},
        {"opencode", "OpenCode", {"opencode"}, {"opencode", "auth", "login"}, {".local/share/opencode/auth.json"},
         {".config/opencode/opencode.json", ".config/opencode/opencode.jsonc"},
         {{{"ANTHROPIC_API_KEY"}, Wire::Anthropic, {"ANTHROPIC_BASE_URL"}},
          {{"OPENAI_API_KEY"}, Wire::OpenAi, {"OPENAI_BASE_URL"}}}},
        {"goose", "Goose", {"goose"}, {"goose", "configure"}, {}, {".config/goose/config.yaml"}, {}},
        {"qwen", "Qwen Code", {"qwen"}, {"qwen"}, {".qwen/oauth_creds.json"}, {".qwen/settings.json"},
         {{{"OPENAI_API_KEY"}, Wire::OpenAi, {"OPENAI_BASE_URL"}}}},
        {"cline", "Cline CLI", {"cline"}, {"cline", "auth"}, {}, {}, {}},
        {"droid", "Droid", {"droid"}, {"droid"}, {}, {}, {}},
        {"kiro", "Kiro CLI", {"kiro-cli"}, {"kiro-cli", "login"}, {}, {}, {}},
        {"aider", "Aider", {"aider"}, {}, {".aider/oauth-keys.env"}, {}, {}},
    };
    return table;
}

// An empty proxy_path is a value and differs from nullopt, so test for presence, not for
// emptiness. The row order is the order fitting_providers reports.
const std::array<ProviderSpec, 6> kProviders = {{
    {"anthropic", "Anthropic", "https://api.anthropic.com", "", Wire::Anthropic},
    {"openai", "OpenAI", "https://api.openai.com/v1", "/v1", Wire::OpenAi},
    {"google", "Google", "https://generativelanguage.googleapis.com", "", Wire::Google},
    {"xai", "xAI", "https://api.x.ai/v1", std::nullopt, Wire::OpenAi},
    {"openrouter", "OpenRouter", "https://openrouter.ai/api/v1", std::nullopt, Wire::OpenAi},
    {"custom", "Custom", "", std::nullopt, Wire::OpenAi},
}};

}  // namespace

std::span<const AgentRow> agents() { return agent_table(); }
std::span<const ProviderSpec> providers() { return kProviders; }

const AgentRow* agent_row(std::string_view agent_id) {
    for (const auto& a : agent_table())
        if (a.id == agent_id) return &a;
    return nullptr;
}

const ProviderSpec* provider(std::string_view provider_id) {
    for (const auto& p : kProviders)
        if (p.id == provider_id) return &p;
    return nullptr;
}

const KeyRoute* route_for(const AgentRow& agent, const ProviderSpec& prov) {
    // For opencode with openrouter, the Anthropic route is passed over and the OpenAi one
    // returned. An agent without routes, such as copilot, gives null for every provider.
    for (const auto& r : agent.routes)
        if (r.wire == prov.wire) return &r;
    return nullptr;
}

std::vector<std::string> fitting_providers(const AgentRow& agent) {
    std::vector<std::string> out;
    // For codex this gives openai, xai, openrouter and custom, the four rows with the OpenAi wire.
    for (const auto& p : kProviders)
        if (route_for(agent, p)) out.emplace_back(p.id);
    return out;
}

const std::vector<std::string>& model_vars() {
    static const std::vector<std::string> vars = [] {
        // No route names these two, so they are seeded here. The set sorts and merges repeats,
        // such as OPENAI_API_KEY from codex, opencode and qwen.
        std::set<std::string> names{"ANTHROPIC_AUTH_TOKEN", "GOOGLE_API_KEY"};
        for (const auto& a : agent_table())
            for (const auto& r : a.routes) {
                for (auto v : r.key_vars) names.emplace(v);
                for (auto v : r.base_vars) names.emplace(v);
            }
        return std::vector<std::string>(names.begin(), names.end());
    }();
    return vars;
}

std::string sq(std::string_view text) { return platform::Syntax(platform::Syntax::Posix).quote(text); }

std::optional<std::string> login_line(std::string_view agent_id) {
    const AgentRow* a = agent_row(agent_id);
    // aider has a row but no sign-in words, so it ends here just like an unknown id.
    if (!a || a->login.empty()) return std::nullopt;
    std::string line;
    for (auto w : a->login) {
        if (!line.empty()) line += ' ';
        line += sq(w);
    }
    return line;
}

CatalogFacts catalog_facts(std::string_view agent_id) {
    CatalogFacts out;
    const AgentRow* a = agent_row(agent_id);
    if (!a) {
        out.name = std::string(agent_id);
        return out;
    }
    out.name = std::string(a->name);
    // The words are copied bare, not quoted as in login_line.
    for (auto w : a->login) out.sign_in.emplace_back(w);
    // Key variables keep route order and repeats are not merged; opencode gives ANTHROPIC_API_KEY,
    // then OPENAI_API_KEY.
    for (const auto& r : a->routes)
        for (auto v : r.key_vars) out.key_env.emplace_back(v);
    return out;
}

}  // namespace corvex::access_tables
