/*
 * Chooses where the Landing status is read from and keeps the saved team address. resolve reads
 * "landing.json" afresh, prefers a team address that passes valid_url and otherwise looks for this
 * computer's Landing host. set_source checks its input before it writes or removes that file, then
 * raises WAKE and answers with what resolve now finds. The address checks work on the text alone
 * and look nothing up.
 */
#include "landing/source.hpp"

#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/state_file.hpp"
#include "base/utf8.hpp"
#include "platform/platform.hpp"

namespace corvex::landing {

WakeFlag& WAKE = *new WakeFlag;

namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kSavedMax = 64 * 1024;

// The members as they stand in the file, checked for type but not for content; resolve applies
// valid_url and sign_in_name.
struct Saved {
    std::optional<std::string> url;
    std::optional<std::string> token_env;
};

fs::path saved_path(const fs::path& data) { return data / "landing.json"; }

// A missing or null member is simply absent. Another type sets `bad`, which is never cleared here,
// so one flag can gather the results of several calls.
std::optional<std::string> saved_member(const Json& o, const char* key, bool& bad) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        bad = true;
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::optional<Saved> read_saved(const fs::path& data) {
    auto bytes = state_file::read_bytes(saved_path(data), kSavedMax);
    if (!bytes || !*bytes) return std::nullopt;
    auto doc = parse_json(**bytes);
    if (!doc || !doc->is_object()) return std::nullopt;
    bool bad = false;
    Saved s{saved_member(*doc, "url", bad), saved_member(*doc, "token_env", bad)};
    // One member of the wrong type discards the whole file: a good `url` beside a numeric
    // `token_env` yields nothing.
    if (bad) return std::nullopt;
    return s;
}

// No Unicode white space or control character anywhere, at most 2048 bytes.
bool plain_link_text(std::string_view text) {
    if (text.size() > 2048) return false;
    std::size_t pos = 0;
    while (auto c = utf8::next(text, pos))
        if (utf8::is_control(*c) || utf8::is_space(*c)) return false;
    return true;
}

// The text up to the first "/", "?" or "#", or all of it when there is none:
// "localhost:8080/status" gives "localhost:8080".
std::string_view authority_of(std::string_view rest) { return rest.substr(0, rest.find_first_of("/?#")); }

bool loopback_http(std::string_view text) {
    constexpr std::string_view scheme = "http://";
    if (!text.starts_with(scheme)) return false;
    const std::string_view auth = authority_of(text.substr(scheme.size()));
    // Text before an "@" is user information and the real host follows it, so the comparison below
    // would look at the wrong part.
    if (auth.empty() || auth.find('@') != std::string_view::npos) return false;
    std::string_view host, port;
    bool has_port = false;
    // An IPv6 address has colons of its own, so the port is looked for after the closing bracket,
    // not at the first colon. The address must be spelled "::1"; longer spellings of it are
    // refused.
    if (auth.starts_with('[')) {
        const auto close = auth.find(']');
        if (close == std::string_view::npos) return false;
        host = auth.substr(1, close - 1);
        const std::string_view after = auth.substr(close + 1);
        if (!after.empty()) {
            if (!after.starts_with(':')) return false;
            port = after.substr(1);
            has_port = true;
        }
        if (utf8::lower(host) != "::1") return false;
    } else {
        const auto colon = auth.find(':');
        host = auth.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = auth.substr(colon + 1);
            has_port = true;
        }
        std::string lowered(host);
        for (char& c : lowered)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (lowered != "localhost" && lowered != "127.0.0.1") return false;
    }
    if (has_port)
        for (char c : port)
            if (c < '0' || c > '9') return false;
    return plain_link_text(text);
}

}  // namespace

fs::path home() { return platform::home_var_os().value_or(fs::path()); }

// The prefix has 15 characters, so the shortest accepted name has 16. Lowercase letters are
// refused.
bool sign_in_name(std::string_view name) {
    constexpr std::string_view prefix = "CORVEX_LANDING_";
    if (!name.starts_with(prefix) || name.size() <= prefix.size() || name.size() > 128) return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// For https, the length of at least 9 guarantees a character after the 8 of the scheme, which
// makes the index that follows valid.
bool valid_url(std::string_view text) {
    constexpr std::string_view https = "https://";
    if (text.starts_with(https))
        return text.size() >= 9 && text[https.size()] != '/' && plain_link_text(text);
    return loopback_http(text);
}

bool https_page(std::string_view text) {
    constexpr std::string_view https = "https://";
    if (!text.starts_with(https)) return false;
    const std::string_view auth = authority_of(text.substr(https.size()));
    if (auth.empty() || auth.find('@') != std::string_view::npos) return false;
    return plain_link_text(text);
}

std::optional<Source> resolve() {
    const fs::path data = platform::app_data_dir();
    // The address is checked again because the file may have been edited by hand since set_source
    // wrote it.
    if (auto saved = read_saved(data); saved && saved->url && valid_url(*saved->url)) {
        TeamSource team{*saved->url, std::nullopt};
        // A bad variable name is dropped but the address is kept, so the status is then fetched
        // without a sign-in.
        if (saved->token_env && sign_in_name(*saved->token_env)) team.token_env = saved->token_env;
        return team;
    }
    if (auto status = local_status_file(data, home())) return LocalSource{*status};
    return std::nullopt;
}

// Gives the name of the sign-in variable, not its value. The local answer does not include the
// path of the status file.
Json source_answer(const std::optional<Source>& source) {
    Json j = Json::object();
    if (!source) {
        j["source"] = nullptr;
    } else if (const auto* team = std::get_if<TeamSource>(&*source)) {
        j["source"] = "team";
        j["url"] = team->url;
        j["token_env"] = team->token_env ? Json(*team->token_env) : Json(nullptr);
    } else {
        j["source"] = "local";
    }
    return j;
}

Result<Json> set_source(const std::optional<std::string>& url, const std::optional<std::string>& token_env) {
    const std::string address(url ? utf8::trim(*url) : std::string_view());
    if (address.empty()) {
        const fs::path target = saved_path(platform::app_data_dir());
        // A file that is already gone counts as cleared, so clearing twice succeeds. `token_env`
        // is ignored on this path.
        if (::unlink(target.c_str()) != 0 && errno != ENOENT)
            return fail(Error::sys("Could not clear the Landing address.", errno, target.string()));
    } else {
        if (!valid_url(address))
            return fail(
                "The team address must start with https:// (http:// only for this computer: localhost, 127.0.0.1 or "
                "[::1]).");
        const std::string name(token_env ? utf8::trim(*token_env) : std::string_view());
        if (!name.empty() && !sign_in_name(name))
            return fail(
                "The sign-in variable must start with CORVEX_LANDING_ and hold only A-Z, 0-9 and _ (for example "
                "CORVEX_LANDING_TOKEN).");
        Json saved = Json::object();
        saved["url"] = address;
        if (!name.empty()) saved["token_env"] = name;
        auto data = platform::ensure_data_dir();
        if (!data) return fail("Could not save the Landing address.", data.error().detail);
        if (auto written = state_file::write_atomic(saved_path(*data), saved.dump(2)); !written)
            return fail("Could not save the Landing address.", written.error().message);
    }
    // Reached only after a successful save or clear. Raising earlier could wake the poll thread
    // while the old address is still on disk.
    WAKE.raise();
    // Reads the disk again, so after a clear the answer may name the local source instead of none.
    return source_answer(resolve());
}

}  // namespace corvex::landing
