// tea's logins and answers, which every tea run goes through: servers known
// by name, the logins of tea's configuration, the login put in a command
// line and the settling of tea's HTTP answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forges/forge_hosts.hpp"
#include "hostfs/hostfs.hpp"
#include "platform/shellenv.hpp"

namespace corvex::forge_gitea {

using forge_hosts::CODEBERG_HOST;
using forge_hosts::GITEA_PUBLIC_HOST;

// True when the lower-case `host` is one of the two public services, or its
// first label (the text before the first ".", the whole host without one) is
// "gitea" or "forgejo" or begins with "gitea-" or "forgejo-". Exact
// comparison: callers pass lower-case hosts.
bool named(std::string_view host);

// One login of tea's configuration; no token is ever read.
struct Login {
    std::string name;
    std::string host;  // the host of the login's URL, ASCII lower case
    bool operator==(const Login&) const = default;
};

// Every "config.yml" of tea's folders, joined by line feeds.
std::string config_text(const shellenv::EnvMap* login);
// The logins of tea's configuration text, in order; malformed ones dropped.
std::vector<Login> logins(std::string_view text);
std::vector<std::string> hosts(std::string_view text);
// The name of the first login for exactly this host.
std::optional<std::string> login_for(std::string_view host, std::string_view text);

// The first two words, "--login", `name`, then the rest.
std::vector<std::string> with_login(const std::vector<std::string>& argv, std::string_view name);
// A "tea api -i" answer whose HTTP status is not 2xx becomes a failed run
// (exit code the status, standard error "<status>: <message>").
hostfs::Ran settle(hostfs::Ran ran);

}  // namespace corvex::forge_gitea
