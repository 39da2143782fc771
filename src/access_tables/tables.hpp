// The coding agents and model providers whose keys this app knows. Fixed at
// build time; everything else in model access reads them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvex::access_tables {

// The API dialect a provider speaks and an agent's route expects.
enum class Wire { Anthropic, OpenAi, Google };

struct KeyRoute {
    std::vector<std::string_view> key_vars;
    Wire wire;
    std::vector<std::string_view> base_vars;
};

struct AgentRow {
    std::string_view id;
    std::string_view name;
    std::vector<std::string_view> binaries;
    std::vector<std::string_view> login;
    std::vector<std::string_view> creds;    // relative to the home folder
    std::vector<std::string_view> configs;  // relative to the home folder
    std::vector<KeyRoute> routes;
};

struct ProviderSpec {
    std::string_view id;
    std::string_view name;
    std::string_view base_url;                 // empty for "custom"
    std::optional<std::string_view> proxy_path;  // none: never through the proxy
    Wire wire;
};

std::span<const AgentRow> agents();
std::span<const ProviderSpec> providers();

// Exact, case-sensitive look-ups.
const AgentRow* agent_row(std::string_view agent_id);
const ProviderSpec* provider(std::string_view provider_id);

// The agent's first route of the provider's wire, or none.
const KeyRoute* route_for(const AgentRow& agent, const ProviderSpec& provider);

// The providers, in table order, some route of the agent can use.
std::vector<std::string> fitting_providers(const AgentRow& agent);

// Every variable model access may set, in byte order without repeats.
const std::vector<std::string>& model_vars();

// POSIX single quotes: 'it'\''s'.
std::string sq(std::string_view text);

// The agent's sign-in command, each word quoted, joined by spaces; none for an
// unknown agent or one without a sign-in command.
std::optional<std::string> login_line(std::string_view agent_id);

// What the agent catalogue takes: display name, sign-in words and the key
// variables of every route. An unknown id gives the id and empty lists.
struct CatalogFacts {
    std::string name;
    std::vector<std::string> sign_in;
    std::vector<std::string> key_env;
};
CatalogFacts catalog_facts(std::string_view agent_id);

}  // namespace corvex::access_tables
