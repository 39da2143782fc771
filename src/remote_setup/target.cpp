#include "remote_setup/target.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/platform.hpp"
#include "remote/remote.hpp"

namespace corvex::remote_setup {
namespace {

constexpr std::string_view kTypeAlias = "Type an alias from ~/.ssh/config or user@host (optionally :port).";

bool target_name_char(char c) { return text::is_ascii_alnum(c) || c == '.' || c == '-' || c == '_'; }

}  // namespace

Json Target::to_json() const {
    Json j = Json::object();
    j["dest"] = dest;
    j["port"] = port ? Json(*port) : Json(nullptr);
    j["user"] = user ? Json(*user) : Json(nullptr);
    j["host"] = host;
    return j;
}

bool host_ok(std::string_view t) {
    // With a leading "-" ssh would take the name for an option.
    return !t.empty() && t.size() <= 253 && t.front() != '-' && t.front() != '.' &&
           std::all_of(t.begin(), t.end(), target_name_char);
}

bool user_ok(std::string_view t) {
    return !t.empty() && t.size() <= 32 && t.front() != '-' && std::all_of(t.begin(), t.end(), target_name_char);
}

std::expected<Target, std::string> parse_target(std::string_view text) {
    std::string_view t = utf8::trim(text);
    while (t.starts_with("ssh://")) t.remove_prefix(6);
    Target out;
    std::string_view rest = t;
    // A colon always announces a port, so a bare IPv6 address is refused: "fe80::2" leaves "fe80:"
    // as the host, which host_ok rejects.
    if (auto colon = t.rfind(':'); colon != std::string_view::npos) {
        auto port = text::parse_u64(t.substr(colon + 1));
        if (!port || *port == 0 || *port > 65535) return std::unexpected(std::string("The port must be a number from 1 to 65535."));
        out.port = static_cast<std::uint16_t>(*port);
        rest = t.substr(0, colon);
    }
    std::string_view host = rest;
    // A second "@" stays in the host part and fails host_ok.
    if (auto at = rest.find('@'); at != std::string_view::npos) {
        auto user = rest.substr(0, at);
        if (!user_ok(user)) return std::unexpected(std::string("The user name has characters ssh does not accept."));
        out.user = std::string(user);
        host = rest.substr(at + 1);
    }
    if (!host_ok(host)) return std::unexpected(std::string(kTypeAlias));
    out.host = std::string(host);
    out.dest = out.user ? *out.user + "@" + out.host : out.host;
    if (!remote::alias_ok(out.dest)) return std::unexpected(std::string(kTypeAlias));
    return out;
}

std::filesystem::path home() { return platform::home(); }

std::string expand(std::string_view t) {
    // "~" alone and "~ann/x" come back as they are; only the person's own home is expanded.
    if (t.size() <= 1 || !t.starts_with("~/")) return std::string(t);
    std::string h = home().string();
    // Avoids a double slash when home is "/".
    if (!h.empty() && h.back() != '/') h += '/';
    return h + std::string(t.substr(2));
}

}  // namespace corvex::remote_setup
