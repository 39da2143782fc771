// Gitea and Forgejo servers known by their names alone.
#pragma once

#include <string_view>

namespace corvex::forge_gitea {

// The public Forgejo service and the public hosted Gitea service.
inline constexpr std::string_view CODEBERG_HOST = "codeberg.org";
inline constexpr std::string_view GITEA_PUBLIC_HOST = "gitea.com";

// True when the lower-case `host` is one of the two public services, or its
// first label (the text before the first ".", the whole host without one) is
// "gitea" or "forgejo" or begins with "gitea-" or "forgejo-". Exact
// comparison: callers pass lower-case hosts.
bool named(std::string_view host);

}  // namespace corvex::forge_gitea
