/*
 * Turns the text of tea's configuration into pairs of login name and host, and adapts the command
 * lines and results of tea runs. config_text gathers the text, logins scans it line by line, and
 * hosts and login_for are views of that scan, so a login dropped there is missing from both. A
 * name found by login_for can go into a command line through with_login; settle takes the run once
 * it has finished. Nothing is kept between calls: hosts and login_for parse the text again each
 * time.
 */
#include "forges/tea_login.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "forges/client_read.hpp"
#include "forges/forge_read.hpp"

namespace corvex::forge_gitea {

namespace {

namespace rd = forge_read;

std::string rstrip(std::string_view s) {
    while (!s.empty() && text::is_ascii_space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

std::string strip_quotes(std::string_view s) {
    while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
    return std::string(s);
}

// The name ends up as the word after "--login" in a command line, so a leading "-" is refused: it
// could be read as an option. Empty names and names over 64 bytes are refused too.
bool login_name_ok(std::string_view n) {
    if (n.empty() || n.size() > 64 || n.front() == '-') return false;
    for (const char c : n)
        if (!(text::is_ascii_alnum(c) || c == '.' || c == '_' || c == '-')) return false;
    return true;
}

std::optional<std::string> url_host(std::string_view url) {
    url = text::trim_ascii(url);
    const std::size_t s = url.find("://");
    if (s == std::string_view::npos) return std::nullopt;
    std::string_view h = url.substr(s + 3);
    h = h.substr(0, h.find('/'));
    if (const std::size_t at = h.rfind('@'); at != std::string_view::npos) h = h.substr(at + 1);
    h = h.substr(0, h.find(':'));
    if (h.empty()) return std::nullopt;
    return text::lower_ascii(h);
}

}  // namespace

bool named(std::string_view host) {
    if (host == CODEBERG_HOST || host == GITEA_PUBLIC_HOST) return true;
    const std::string_view label = host.substr(0, host.find('.'));
    return label == "gitea" || label == "forgejo" || label.starts_with("gitea-") || label.starts_with("forgejo-");
}

std::string config_text(const shellenv::EnvMap* login) {
    std::string out;
    bool first = true;
    for (const auto& dir : pipelines::config_dirs(pipelines::env_lookup(login), "tea")) {
        auto text = pipelines::read_config(dir / "config.yml");
        if (!text) continue;
        // The separator keeps the last line of one file from running into the first line of the
        // next, where a "logins:" heading would be lost.
        if (!first) out += '\n';
        out += *text;
        first = false;
    }
    return out;
}

std::vector<Login> logins(std::string_view text) {
    struct Current {
        std::optional<std::string> name, url;
    };
    std::vector<Login> out;
    std::optional<Current> cur;
    // Closes the entry being read. It is kept only with both a name and a URL, an acceptable name
    // and a URL that yields a host; in either case cur is empty afterwards, so finish can be
    // called with no entry open.
    const auto finish = [&] {
        if (cur && cur->name && cur->url && login_name_ok(*cur->name))
            if (auto host = url_host(*cur->url)) out.push_back({*cur->name, std::move(*host)});
        cur.reset();
    };
    bool inside = false;
    for (const std::string_view raw : text::lines(text)) {
        const std::string line = rstrip(raw);
        std::size_t ind = 0;
        while (ind < line.size() && text::is_ascii_space(line[ind])) ++ind;
        if (ind == line.size() || line[ind] == '#') continue;
        // An unindented line that is no list item is a top-level key: it ends the open entry and
        // decides whether the lines below belong to the logins. List items may themselves start in
        // the first column, hence the test for "-".
        if (ind == 0 && line.front() != '-') {
            finish();
            inside = line == "logins:";
            continue;
        }
        if (!inside) continue;
        std::string_view rest = std::string_view(line).substr(ind);
        if (rest.starts_with("- ")) {
            finish();
            cur.emplace();
            rest = text::trim_ascii(rest.substr(2));
        } else if (!cur) {
            continue;
        }
        // Split at the first colon, so a URL value keeps the colons of its scheme and port. A key
        // repeated within an entry overwrites the earlier value.
        const std::size_t colon = rest.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = text::trim_ascii(rest.substr(0, colon));
        std::string value = strip_quotes(text::trim_ascii(rest.substr(colon + 1)));
        if (key == "name") cur->name = std::move(value);
        else if (key == "url") cur->url = std::move(value);
    }
    // The last entry has no following line to close it.
    finish();
    return out;
}

std::vector<std::string> hosts(std::string_view text) {
    std::vector<std::string> out;
    for (auto& l : logins(text)) out.push_back(std::move(l.host));
    return out;
}

// With several logins for one host the earliest in the text wins. Stored hosts are lower case and
// without a port, so a host passed with capitals or a port finds nothing.
std::optional<std::string> login_for(std::string_view host, std::string_view text) {
    for (auto& l : logins(text))
        if (l.host == host) return std::move(l.name);
    return std::nullopt;
}

std::vector<std::string> with_login(const std::vector<std::string>& argv, std::string_view name) {
    // A command line of fewer than two words is kept whole and the login goes at its end.
    // Otherwise {"tea", "api", "-i", "x"} becomes {"tea", "api", "--login", name, "-i", "x"}.
    const std::size_t head = std::min<std::size_t>(2, argv.size());
    std::vector<std::string> out(argv.begin(), argv.begin() + static_cast<std::ptrdiff_t>(head));
    out.emplace_back("--login");
    out.emplace_back(name);
    out.insert(out.end(), argv.begin() + static_cast<std::ptrdiff_t>(head), argv.end());
    return out;
}

// Runs that already failed, or whose standard error has no readable HTTP status, come back
// unchanged. "HTTP/1.1 404 Not Found" with the body {"message": "no such repo"} becomes code 404,
// standard error "404: no such repo" and empty output.
hostfs::Ran settle(hostfs::Ran ran) {
    if (ran.code != 0) return ran;
    std::optional<std::string_view> status_line;
    for (const std::string_view line : text::lines(ran.err))
        if (line.size() >= 5 && line.starts_with("HTTP/")) {
            status_line = line;
            break;
        }
    if (!status_line) return ran;
    // The second white-space-separated word.
    std::string_view rest = *status_line;
    const auto skip_space = [&] {
        while (!rest.empty() && text::is_ascii_space(rest.front())) rest.remove_prefix(1);
    };
    const auto take_word = [&] {
        skip_space();
        std::size_t n = 0;
        while (n < rest.size() && !text::is_ascii_space(rest[n])) ++n;
        const std::string_view w = rest.substr(0, n);
        rest.remove_prefix(n);
        return w;
    };
    (void)take_word();
    std::string_view word = take_word();
    if (word.starts_with('+')) word.remove_prefix(1);
    const auto status = text::parse_u64(word);
    if (word.empty() || !status || *status > 65535) return ran;
    if (*status >= 200 && *status <= 299) {
        // The response headers were on standard error; clearing them keeps a successful run from
        // looking as if it had complained.
        ran.err.clear();
        return ran;
    }
    std::string message;
    if (const auto value = pipelines::json_of(ran.out))
        if (const Json* m = rd::member(*value, "message"); m && m->is_string())
            message = utf8::first_chars(utf8::trim(m->get_ref<const std::string&>()), 300);
    if (message.empty()) message = "the forge refused the call";
    // A status of 0 would read as success; it never is one here.
    ran.code = *status == 0 ? -1 : static_cast<int>(*status);
    ran.err = std::to_string(*status) + ": " + message;
    ran.out.clear();
    return ran;
}

}  // namespace corvex::forge_gitea
