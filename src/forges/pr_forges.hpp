// Forges reached through their REST interfaces rather than a command-line
// client: Bitbucket Cloud, Bitbucket Server, Azure DevOps and Gitea or
// Forgejo. `parse` reads a git remote's URL into the forge that serves it and
// the coordinates its REST interface needs; it only reads the text.
//
// The calls that open a pull request and find a branch's open one are in
// forges/pr_rest.hpp, above the sign-in and transport they use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "base/json.hpp"
#include "forges/forge_hosts.hpp"

namespace corvex::pr_forges {

// The public hosts of the two cloud forges (forges/forge_hosts.hpp).
using forge_hosts::AZURE_DEVOPS_HOST;
using forge_hosts::AZURE_DEVOPS_SSH_HOST;
using forge_hosts::AZURE_LEGACY_DOMAIN;
using forge_hosts::AZURE_LEGACY_SSH_HOST;
using forge_hosts::BITBUCKET_CLOUD_ALT_SSH_HOST;
using forge_hosts::BITBUCKET_CLOUD_API_HOST;
using forge_hosts::BITBUCKET_CLOUD_HOST;

struct BitbucketCloud {
    std::string workspace, repo;
    bool operator==(const BitbucketCloud&) const = default;
};
// `base`: scheme, host, optional port and context path, no trailing "/".
// `host`: lower case, with ":port" when an http(s) remote named one.
struct BitbucketServer {
    std::string base, host, project, repo;
    bool operator==(const BitbucketServer&) const = default;
};
// `host`: the host the remote names (AZURE_DEVOPS_HOST for SSH remotes).
struct AzureDevOps {
    std::string org, project, repo, host;
    bool operator==(const AzureDevOps&) const = default;
};
// Gitea and Forgejo alike. `base` is the scheme, "://" and `host`.
struct Gitea {
    std::string base, host, owner, repo;
    bool operator==(const Gitea&) const = default;
};

// A remote's REST forge with its coordinates; every field is ASCII.
struct Forge {
    std::variant<BitbucketCloud, BitbucketServer, AzureDevOps, Gitea> value;

    // The URL of the repository's pull-request collection; path pieces go in
    // as stored (the parser allowed only URL-safe characters).
    std::string api() const;

    // The address and JSON body that open a pull request from `head`; the
    // error sentence when a forge other than Bitbucket Cloud gets no base.
    [[nodiscard]] Result<std::pair<std::string, Json>> create_request(std::string_view head,
                                                                     const std::optional<std::string>& base,
                                                                     std::string_view title, std::string_view body,
                                                                     bool draft) const;
    // The request summary {url, number, state, title, draft} of one forge
    // answer, or none when it holds no usable number.
    std::optional<Json> pr_of(const Json& answer) const;

    bool operator==(const Forge&) const = default;
};

// Whether a title marks work in progress: after leading white space, "WIP:"
// or "[WIP]" in any letter case.
bool is_wip(std::string_view title);

// The forge of one remote URL (https, http, ssh or the scp-like
// user@host:path form; surrounding white space allowed), or none for
// anything not recognised.
std::optional<Forge> parse(std::string_view remote);

// The AzureDevOps value of the four texts, in this order.
Forge azure(std::string org, std::string project, std::string repo, std::string host);

}  // namespace corvex::pr_forges
