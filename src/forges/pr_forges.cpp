#include "forges/pr_forges.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "forges/forge_gitea.hpp"

namespace corvex::forge_gitea {

bool named(std::string_view host) {
    if (host == CODEBERG_HOST || host == GITEA_PUBLIC_HOST) return true;
    const std::string_view label = host.substr(0, host.find('.'));
    return label == "gitea" || label == "forgejo" || label.starts_with("gitea-") || label.starts_with("forgejo-");
}

}  // namespace corvex::forge_gitea

namespace corvex::pr_forges {

namespace {

using Segments = std::vector<std::string>;

bool has_ascii_ci(std::string_view hay, std::string_view needle) {
    return text::lower_ascii(hay).find(needle) != std::string::npos;
}

bool segment_ok(std::string_view s) {
    if (s.empty() || s == "." || s == ".." || s.size() > 200) return false;
    if (has_ascii_ci(s, "%2f") || has_ascii_ci(s, "%5c") || has_ascii_ci(s, "%2e")) return false;
    for (char c : s) {
        if (!(text::is_ascii_alnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '%')) return false;
    }
    return true;
}

bool host_ok(std::string_view host) {
    if (host.empty() || host.front() == '-' || host.front() == '.') return false;
    for (char c : host) {
        if (!(text::is_ascii_alnum(c) || c == '-' || c == '.')) return false;
    }
    return true;
}

bool port_ok(std::string_view port) {
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
        if (!text::is_ascii_digit(c)) return false;
    }
    return true;
}

// What the classification needs of a remote once its shape is known.
struct Remote {
    std::string scheme;  // lower case; empty for the scp-like form
    bool ssh_like = false;
    std::string host;    // lower case, no port
    std::string port;    // URL form only
    Segments segs;

    // The host with ":port" when the URL named one and is not SSH-like.
    std::string host_and_port() const {
        return (!port.empty() && !ssh_like) ? host + ":" + port : host;
    }
};

std::optional<Forge> legacy_azure(const Remote& r) {
    const std::string suffix = "." + std::string(AZURE_LEGACY_DOMAIN);
    const std::string org = r.host.substr(0, r.host.size() - suffix.size());
    if (r.ssh_like || org.empty() || org.find('.') != std::string::npos) return std::nullopt;
    Segments segs = r.segs;
    if (!segs.empty() && segs.front() == "DefaultCollection") segs.erase(segs.begin());
    if (segs.size() == 2 && segs[0] == "_git") return azure(org, segs[1], segs[1], r.host);
    if (segs.size() == 3 && segs[1] == "_git") return azure(org, segs[0], segs[2], r.host);
    return std::nullopt;
}

std::optional<Forge> bitbucket_server_http(const Remote& r) {
    for (size_t i = 0; i < r.segs.size(); ++i) {
        if (r.segs[i] != "scm") continue;
        if (r.segs.size() - i - 1 != 2) return std::nullopt;
        std::string context;
        for (size_t k = 0; k < i; ++k) context += "/" + r.segs[k];
        return Forge{BitbucketServer{r.scheme + "://" + r.host_and_port() + context, r.host_and_port(),
                                     r.segs[i + 1], r.segs[i + 2]}};
    }
    return std::nullopt;
}

std::optional<Forge> classify(const Remote& r) {
    const auto& s = r.segs;
    const std::string_view host = r.host;
    if (host == BITBUCKET_CLOUD_HOST || host == BITBUCKET_CLOUD_ALT_SSH_HOST) {
        if (s.size() == 2) return Forge{BitbucketCloud{s[0], s[1]}};
        return std::nullopt;
    }
    if (host == AZURE_DEVOPS_HOST) {
        if (r.ssh_like) return std::nullopt;
        if (s.size() == 3 && s[1] == "_git") return azure(s[0], s[2], s[2], r.host);
        if (s.size() == 4 && s[2] == "_git") return azure(s[0], s[1], s[3], r.host);
        return std::nullopt;
    }
    if (host == AZURE_DEVOPS_SSH_HOST || host == AZURE_LEGACY_SSH_HOST) {
        if (r.ssh_like && s.size() == 4 && s[0] == "v3")
            return azure(s[1], s[2], s[3], std::string(AZURE_DEVOPS_HOST));
        return std::nullopt;
    }
    if (host.ends_with("." + std::string(AZURE_LEGACY_DOMAIN))) return legacy_azure(r);
    if (forge_gitea::named(host)) {
        if (s.size() != 2) return std::nullopt;
        const std::string scheme = r.ssh_like ? "https" : r.scheme;
        return Forge{Gitea{scheme + "://" + r.host_and_port(), r.host_and_port(), s[0], s[1]}};
    }
    if (r.ssh_like) {
        const std::string_view label = host.substr(0, host.find('.'));
        const bool bitbucket = label == "bitbucket" || label.starts_with("bitbucket-") || r.port == "7999";
        if (bitbucket && s.size() == 2) return Forge{BitbucketServer{"https://" + r.host, r.host, s[0], s[1]}};
        return std::nullopt;
    }
    return bitbucket_server_http(r);
}

}  // namespace

Forge azure(std::string org, std::string project, std::string repo, std::string host) {
    return Forge{AzureDevOps{std::move(org), std::move(project), std::move(repo), std::move(host)}};
}

std::string Forge::api() const {
    struct Visitor {
        std::string operator()(const BitbucketCloud& f) const {
            return "https://" + std::string(BITBUCKET_CLOUD_API_HOST) + "/2.0/repositories/" + f.workspace + "/" +
                   f.repo + "/pullrequests";
        }
        std::string operator()(const BitbucketServer& f) const {
            return f.base + "/rest/api/1.0/projects/" + f.project + "/repos/" + f.repo + "/pull-requests";
        }
        std::string operator()(const AzureDevOps& f) const {
            return "https://" + std::string(AZURE_DEVOPS_HOST) + "/" + f.org + "/" + f.project +
                   "/_apis/git/repositories/" + f.repo + "/pullrequests";
        }
        std::string operator()(const Gitea& f) const {
            return f.base + "/api/v1/repos/" + f.owner + "/" + f.repo + "/pulls";
        }
    };
    return std::visit(Visitor{}, value);
}

std::optional<Forge> parse(std::string_view remote_text) {
    const std::string text = utf8::lossy(utf8::trim(utf8::lossy(remote_text)));
    if (text.empty()) return std::nullopt;
    for (size_t pos = 0; pos < text.size();) {
        auto c = utf8::next(text, pos);
        if (!c || utf8::is_space(*c) || utf8::is_control(*c)) return std::nullopt;
    }

    Remote r;
    std::string_view authority, path;
    const std::string_view all = text;
    if (auto sep = all.find("://"); sep != std::string_view::npos) {
        r.scheme = text::lower_ascii(all.substr(0, sep));
        if (r.scheme != "ssh" && r.scheme != "http" && r.scheme != "https" && r.scheme != "git+ssh" &&
            r.scheme != "ssh+git")
            return std::nullopt;
        const std::string_view rest = all.substr(sep + 3);
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        authority = rest.substr(0, slash);
        path = rest.substr(slash + 1);
        r.ssh_like = r.scheme.find("ssh") != std::string::npos;
    } else {
        const auto colon = all.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        authority = all.substr(0, colon);
        path = all.substr(colon + 1);
        if (authority.find('/') != std::string_view::npos) return std::nullopt;
        r.ssh_like = true;
    }

    std::string_view host_part = authority;
    if (auto at = host_part.rfind('@'); at != std::string_view::npos) host_part.remove_prefix(at + 1);
    if (!r.scheme.empty()) {
        if (auto colon = host_part.rfind(':'); colon != std::string_view::npos) {
            r.port = std::string(host_part.substr(colon + 1));
            if (!port_ok(r.port)) return std::nullopt;
            host_part = host_part.substr(0, colon);
        }
    }
    r.host = text::lower_ascii(host_part);
    if (!host_ok(r.host)) return std::nullopt;

    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.ends_with(".git")) path.remove_suffix(4);
    for (size_t start = 0;;) {
        const auto slash = path.find('/', start);
        const std::string_view seg = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (!segment_ok(seg)) return std::nullopt;
        r.segs.emplace_back(seg);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return classify(r);
}

Result<Json> create(const std::filesystem::path&, std::string_view url, std::string_view,
                    const std::optional<std::string>&, std::string_view, std::string_view, bool) {
    if (!parse(url)) return fail("Pull requests need a GitHub, GitLab, Bitbucket, Azure DevOps, Gitea or Forgejo remote.");
    return fail("Opening pull requests on Bitbucket, Azure DevOps, Gitea or Forgejo is not available in this build yet.");
}

Json status(const std::filesystem::path&, std::string_view, std::string_view) {
    return Json(nullptr);
}

}  // namespace corvex::pr_forges
