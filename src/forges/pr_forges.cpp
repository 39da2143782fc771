/*
 * Turns the text of a git remote into a `Forge` value and builds from it the addresses and JSON
 * bodies its REST interface takes, without sending anything. `parse` cuts the text into a `Remote`
 * and checks each piece, then `classify` picks the forge from host, port and path shape. The
 * `Forge` methods join the stored pieces into URLs without escaping them, so they rely on the
 * checks made in `parse`. `create_request` and `pr_of` are the two directions of one exchange: the
 * first writes a forge's own field names, the second reads an answer back into one common summary.
 */
#include "forges/pr_forges.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "forges/tea_login.hpp"
#include "forges/forge_read.hpp"

namespace corvex::pr_forges {

namespace {

using Segments = std::vector<std::string>;

// Only `hay` is lowered, so `needle` must be given in lower case.
bool has_ascii_ci(std::string_view hay, std::string_view needle) {
    return text::lower_ascii(hay).find(needle) != std::string::npos;
}

// Decides whether a path piece can go into a URL as it stands. "." and ".." would change the path,
// and an encoded slash, backslash or dot could do so once decoded: "my%20repo" passes, "a%2Fb"
// does not.
bool segment_ok(std::string_view s) {
    if (s.empty() || s == "." || s == ".." || s.size() > 200) return false;
    if (has_ascii_ci(s, "%2f") || has_ascii_ci(s, "%5c") || has_ascii_ci(s, "%2e")) return false;
    for (char c : s) {
        if (!(text::is_ascii_alnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '%')) return false;
    }
    return true;
}

// Letters, digits, "-" and "." only, so a bracketed IPv6 address is not accepted.
bool host_ok(std::string_view host) {
    if (host.empty() || host.front() == '-' || host.front() == '.') return false;
    for (char c : host) {
        if (!(text::is_ascii_alnum(c) || c == '-' || c == '.')) return false;
    }
    return true;
}

// An empty port is refused as well, so a URL with a bare ":" after the host gives no forge.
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
        // An SSH port says nothing about where the web interface listens, so it is dropped: "h"
        // with port 8080 gives "h:8080" for http and plain "h" for ssh.
        return (!port.empty() && !ssh_like) ? host + ":" + port : host;
    }
};

// The caller must have checked that the host ends with "." and the legacy domain; otherwise the
// subtraction below could wrap around. What precedes that suffix is the organisation, which must
// be a single label.
std::optional<Forge> legacy_azure(const Remote& r) {
    const std::string suffix = "." + std::string(AZURE_LEGACY_DOMAIN);
    const std::string org = r.host.substr(0, r.host.size() - suffix.size());
    if (r.ssh_like || org.empty() || org.find('.') != std::string::npos) return std::nullopt;
    Segments segs = r.segs;
    // This collection name is optional in the path and is no part of the coordinates, so it goes
    // before the segments are counted.
    if (!segs.empty() && segs.front() == "DefaultCollection") segs.erase(segs.begin());
    // A path without a project means the project named like the repository: "_git/web" gives
    // project "web" and repository "web", while "shop/_git/web" gives project "shop".
    if (segs.size() == 2 && segs[0] == "_git") return azure(org, segs[1], segs[1], r.host);
    if (segs.size() == 3 && segs[1] == "_git") return azure(org, segs[0], segs[2], r.host);
    return std::nullopt;
}

// The first "scm" segment splits the path: what stands before it is the server's context path, and
// exactly project and repository must follow. For bb, scm, prj, web the index is 1, 4 - 1 - 1 = 2
// segments follow, and the base ends in "/bb".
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

// Goes from certain to guessed: exact public hosts, then the legacy suffix, then names known as
// Gitea, and last the shapes typical of Bitbucket Server. A host matched by an earlier rule never
// falls through to a later one, even when its path does not fit.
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
        // The SSH path is "v3", organisation, project, repository. The stored host is the web
        // host, since the SSH host serves no REST interface.
        if (r.ssh_like && s.size() == 4 && s[0] == "v3")
            return azure(s[1], s[2], s[3], std::string(AZURE_DEVOPS_HOST));
        return std::nullopt;
    }
    if (host.ends_with("." + std::string(AZURE_LEGACY_DOMAIN))) return legacy_azure(r);
    if (forge_gitea::named(host)) {
        if (s.size() != 2) return std::nullopt;
        // An SSH remote does not tell the web scheme, so https is assumed.
        const std::string scheme = r.ssh_like ? "https" : r.scheme;
        return Forge{Gitea{scheme + "://" + r.host_and_port(), r.host_and_port(), s[0], s[1]}};
    }
    if (r.ssh_like) {
        // An SSH path has no "scm" marker, so the first host label or port 7999 has to give the
        // server away: "bitbucket" and "bitbucket-eu" match, "mybitbucket" does not. The scp-like
        // form has no port, so there only the label counts.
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

// The visitor has one overload per alternative, so a forge added to the variant does not compile
// until it gets an address here.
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
            // Uses the public host and not `f.host`, so remotes on a legacy host are addressed
            // there too.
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
    // Surrounding white space is gone by now; a space or control character still inside the text
    // refuses the whole remote.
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
        // True for "ssh", "git+ssh" and "ssh+git", the three accepted schemes that contain the
        // word.
        r.ssh_like = r.scheme.find("ssh") != std::string::npos;
    } else {
        const auto colon = all.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        authority = all.substr(0, colon);
        path = all.substr(colon + 1);
        // A slash before the first colon means a file path such as "./dir/a:b", not a host.
        if (authority.find('/') != std::string_view::npos) return std::nullopt;
        r.ssh_like = true;
    }

    std::string_view host_part = authority;
    // Cuts at the last "@", so user name and password are dropped whole even when they contain an
    // "@" themselves.
    if (auto at = host_part.rfind('@'); at != std::string_view::npos) host_part.remove_prefix(at + 1);
    // In the scp-like form the colon begins the path, so only the URL form can name a port.
    // "host:7999/prj/web" therefore has three path segments and no port.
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
    // The slashes at the end must be off before this, or "team/app.git/" would keep its ".git".
    if (path.ends_with(".git")) path.remove_suffix(4);
    // Runs at least once, so an empty path yields one empty segment, which `segment_ok` refuses;
    // "team//app" fails the same way. `classify` thus gets at least one segment.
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

bool is_wip(std::string_view title) {
    std::size_t pos = 0;
    while (pos < title.size()) {
        std::size_t at = pos;
        auto c = utf8::next(title, at);
        if (!c || !utf8::is_space(*c)) break;
        pos = at;
    }
    // Five bytes are enough for the longer marker, "[WIP]". A character cut in half by this does
    // no harm, as the bytes are only compared, and an all-blank title leaves an empty text.
    std::string rest(title.substr(pos, 5));
    for (char& ch : rest) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
    return rest.starts_with("WIP:") || rest.starts_with("[WIP]");
}

Result<std::pair<std::string, Json>> Forge::create_request(std::string_view head,
                                                           const std::optional<std::string>& base,
                                                           std::string_view title, std::string_view body,
                                                           bool draft) const {
    const bool cloud = std::holds_alternative<BitbucketCloud>(value);
    // The branches below for the other three forges read `*base` without a test and depend on this
    // check. For Bitbucket Cloud a missing base just leaves "destination" out.
    if (!cloud && !base) return fail("Name the base branch: Corvex does not know this remote's default branch.");
    std::string url = api();
    Json req = Json::object();
    auto branch = [](std::string_view name) { return Json{{"branch", Json{{"name", name}}}}; };
    auto ref = [](std::string_view name) { return Json{{"id", "refs/heads/" + std::string(name)}}; };
    if (cloud) {
        req["title"] = title;
        req["description"] = body;
        req["source"] = branch(head);
        req["draft"] = draft;
        if (base) req["destination"] = branch(*base);
    } else if (std::holds_alternative<BitbucketServer>(value)) {
        req["title"] = title;
        req["description"] = body;
        req["fromRef"] = ref(head);
        req["toRef"] = ref(*base);
        // Left out when false, whereas Bitbucket Cloud and Azure DevOps are sent the flag either
        // way.
        if (draft) req["draft"] = true;
    } else if (std::holds_alternative<AzureDevOps>(value)) {
        url += "?api-version=7.1";
        req["sourceRefName"] = "refs/heads/" + std::string(head);
        req["targetRefName"] = "refs/heads/" + *base;
        req["title"] = title;
        // The forge refuses longer descriptions; characters, not bytes.
        req["description"] = utf8::first_chars(body, 4000);
        req["isDraft"] = draft;
    } else {
        req["head"] = head;
        req["base"] = *base;
        // Here a draft is expressed by the title. "Login" becomes "WIP: Login", while "[wip]
        // Login" already carries a marker and stays as it is, so no title gets two.
        req["title"] = draft && !is_wip(title) ? "WIP: " + std::string(title) : std::string(title);
        req["body"] = body;
    }
    return std::pair{std::move(url), std::move(req)};
}

std::optional<Json> Forge::pr_of(const Json& answer) const {
    // The last branch covers both Bitbucket forges; a forge added to the variant would get "id"
    // without a compile error.
    const char* number_key = std::visit(
        [](const auto& f) -> const char* {
            using F = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<F, AzureDevOps>) return "pullRequestId";
            else if constexpr (std::is_same_v<F, Gitea>) return "number";
            else return "id";
        },
        value);
    const auto number = forge_read::count(answer, number_key);
    if (!number) return std::nullopt;
    const std::string n = std::to_string(*number);

    std::string state;
    bool draft = false;
    std::string url;
    if (auto* f = std::get_if<BitbucketCloud>(&value)) {
        state = forge_read::text(answer, "state");
        draft = forge_read::flag(answer, "draft");
        url = "https://" + std::string(BITBUCKET_CLOUD_HOST) + "/" + f->workspace + "/" + f->repo + "/pull-requests/" + n;
    } else if (auto* s = std::get_if<BitbucketServer>(&value)) {
        state = forge_read::text(answer, "state");
        draft = forge_read::flag(answer, "draft");
        url = s->base + "/projects/" + s->project + "/repos/" + s->repo + "/pull-requests/" + n;
    } else if (auto* a = std::get_if<AzureDevOps>(&value)) {
        state = forge_read::text(answer, "status");
        // Brings the forge's words to the common ones; a state not listed here passes through
        // unchanged.
        if (state == "active") state = "OPEN";
        else if (state == "completed") state = "MERGED";
        else if (state == "abandoned") state = "ABANDONED";
        draft = forge_read::flag(answer, "isDraft");
        url = "https://" + std::string(AZURE_DEVOPS_HOST) + "/" + a->org + "/" + a->project + "/_git/" + a->repo +
              "/pullrequest/" + n;
    } else {
        const auto& g = std::get<Gitea>(value);
        state = forge_read::text(answer, "state");
        // The merged flag must be looked at before "closed": an answer with state "closed" and
        // merged true is to read MERGED, not CLOSED.
        if (state == "open") state = "OPEN";
        else if (forge_read::flag(answer, "merged")) state = "MERGED";
        else if (state == "closed") state = "CLOSED";
        // The title counts as well, which recognises the drafts that `create_request` marks with a
        // prefix.
        draft = forge_read::flag(answer, "draft") || is_wip(forge_read::text(answer, "title"));
        url = g.base + "/" + g.owner + "/" + g.repo + "/pulls/" + n;
    }
    Json summary = Json::object();
    summary["url"] = url;
    summary["number"] = *number;
    summary["state"] = state;
    summary["title"] = forge_read::text(answer, "title");
    summary["draft"] = draft;
    return summary;
}

}  // namespace corvex::pr_forges
