// The public host names of every forge the app knows by name, in one place,
// so that the command-line forges and the REST forges agree on them.
#pragma once

#include <string_view>

namespace corvex::forge_hosts {

inline constexpr std::string_view GITHUB_PUBLIC_HOST = "github.com";
inline constexpr std::string_view GITLAB_PUBLIC_HOST = "gitlab.com";
// The public Forgejo service and the public hosted Gitea service.
inline constexpr std::string_view CODEBERG_HOST = "codeberg.org";
inline constexpr std::string_view GITEA_PUBLIC_HOST = "gitea.com";

inline constexpr std::string_view BITBUCKET_CLOUD_HOST = "bitbucket.org";
inline constexpr std::string_view BITBUCKET_CLOUD_ALT_SSH_HOST = "altssh.bitbucket.org";
inline constexpr std::string_view BITBUCKET_CLOUD_API_HOST = "api.bitbucket.org";
inline constexpr std::string_view AZURE_DEVOPS_HOST = "dev.azure.com";
inline constexpr std::string_view AZURE_DEVOPS_SSH_HOST = "ssh.dev.azure.com";
inline constexpr std::string_view AZURE_LEGACY_SSH_HOST = "vs-ssh.visualstudio.com";
// An organisation's legacy host is "<organisation>." followed by this domain.
inline constexpr std::string_view AZURE_LEGACY_DOMAIN = "visualstudio.com";

}  // namespace corvex::forge_hosts
