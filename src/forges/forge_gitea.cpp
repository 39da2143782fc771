#include "forges/forge_gitea.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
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

std::string dec(std::uint64_t n) { return std::to_string(n); }

std::string compact(const Json& body) { return body.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::string config_text(const shellenv::EnvMap* login) {
    std::string out;
    bool first = true;
    for (const auto& dir : pipelines::config_dirs(pipelines::env_lookup(login), "tea")) {
        auto text = pipelines::read_config(dir / "config.yml");
        if (!text) continue;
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
        const std::size_t colon = rest.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = text::trim_ascii(rest.substr(0, colon));
        std::string value = strip_quotes(text::trim_ascii(rest.substr(colon + 1)));
        if (key == "name") cur->name = std::move(value);
        else if (key == "url") cur->url = std::move(value);
    }
    finish();
    return out;
}

std::vector<std::string> hosts(std::string_view text) {
    std::vector<std::string> out;
    for (auto& l : logins(text)) out.push_back(std::move(l.host));
    return out;
}

std::optional<std::string> login_for(std::string_view host, std::string_view text) {
    for (auto& l : logins(text))
        if (l.host == host) return std::move(l.name);
    return std::nullopt;
}

// ---------------------------------------------------------------- command lines

std::string merge_body(std::string_view head) {
    Json b = Json::object();
    b["Do"] = "merge";
    b["head_commit_id"] = std::string(head);
    b["delete_branch_after_merge"] = true;
    return compact(b);
}

std::string comment_body(std::string_view body) {
    Json b = Json::object();
    b["body"] = std::string(body);
    return compact(b);
}

namespace argv {

Words get(std::string_view api_path) { return {"tea", "api", "-i", std::string(api_path)}; }
Words post(std::string_view body, std::string_view api_path) {
    return {"tea", "api", "-i", "-X", "POST", "-d", std::string(body), std::string(api_path)};
}
Words list(std::string_view path) {
    return get("repos/" + std::string(path) + "/pulls?state=open&sort=recentupdate&limit=50");
}
Words view(std::string_view path, std::uint64_t number) { return get("repos/" + std::string(path) + "/pulls/" + dec(number)); }
Words diff(std::string_view path, std::uint64_t number) {
    return get("repos/" + std::string(path) + "/pulls/" + dec(number) + ".diff");
}
Words files(std::string_view path, std::uint64_t number, std::uint32_t page) {
    return get("repos/" + std::string(path) + "/pulls/" + dec(number) + "/files?limit=50&page=" + dec(page));
}
Words comments(std::string_view path, std::uint64_t number, std::uint64_t page) {
    return get("repos/" + std::string(path) + "/issues/" + dec(number) + "/comments?limit=50&page=" + dec(page));
}
Words status(std::string_view path, std::string_view head) {
    return get("repos/" + std::string(path) + "/commits/" + std::string(head) + "/status");
}
Words repo(std::string_view path) { return get("repos/" + std::string(path)); }
Words user() { return get("user"); }
Words merge(std::string_view path, std::uint64_t number, std::string_view head) {
    return post(merge_body(head), "repos/" + std::string(path) + "/pulls/" + dec(number) + "/merge");
}
Words comment(std::string_view path, std::uint64_t number, std::string_view body) {
    return post(comment_body(body), "repos/" + std::string(path) + "/issues/" + dec(number) + "/comments");
}

}  // namespace argv

Words with_login(const Words& argv, std::string_view name) {
    const std::size_t head = std::min<std::size_t>(2, argv.size());
    Words out(argv.begin(), argv.begin() + static_cast<std::ptrdiff_t>(head));
    out.emplace_back("--login");
    out.emplace_back(name);
    out.insert(out.end(), argv.begin() + static_cast<std::ptrdiff_t>(head), argv.end());
    return out;
}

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
    ran.err = dec(*status) + ": " + message;
    ran.out.clear();
    return ran;
}

// ---------------------------------------------------------------- readers

std::optional<pipelines::Mr> parse_pull(const Json& pull, const std::optional<Json>& status) {
    const auto number = rd::count(pull, "number");
    if (!number) return std::nullopt;
    pipelines::Mr m;
    m.number = *number;
    m.ref = "#" + dec(*number);
    m.title = rd::text(pull, "title");
    m.url = rd::text(pull, "html_url");
    const Json* head = rd::member(pull, "head");
    const Json* base = rd::member(pull, "base");
    static const Json kNull;
    const Json& h = head ? *head : kNull;
    const Json& b = base ? *base : kNull;
    m.branch = rd::text(h, "ref");
    m.labels = rd::labels(pull, "labels", false);
    if (const Json* d = rd::member(pull, "draft"); d && d->is_boolean() && d->get<bool>()) {
        m.draft = true;
    } else {
        const std::string t = text::lower_ascii(utf8::trim(m.title));
        m.draft = t.starts_with("wip:") || t.starts_with("[wip]");
    }
    if (const Json* mg = rd::member(pull, "mergeable"); mg && mg->is_boolean()) m.conflicts = !mg->get<bool>();
    const std::string head_sha = rd::text(h, "sha");
    m.sha = text::lower_ascii(head_sha);
    if (status) {
        const auto total = rd::count(*status, "total_count");
        const Json* list = rd::member(*status, "statuses");
        if ((total && *total > 0) || (list && list->is_array() && !list->empty())) {
            pipelines::Pipeline p;
            p.id = utf8::first_chars(head_sha, 8);
            const std::string state = rd::text(*status, "state");
            p.status = state == "success" || state == "warning" ? "success"
                       : state == "failure" || state == "error" ? "failed"
                                                                  : "running";
            p.sha = text::lower_ascii(rd::text(*status, "sha"));
            m.pipeline = std::move(p);
        }
    }
    m.target = rd::text(b, "ref");
    const Json* head_repo = rd::member(h, "repo");
    if (!head_repo || !head_repo->is_object()) {
        m.fork = true;
    } else if (!rd::count(*head_repo, "id")) {
        m.fork = false;
    } else {
        const Json* base_repo = rd::member(b, "repo");
        const Json* base_id = base_repo ? rd::member(*base_repo, "id") : nullptr;
        m.fork = !base_id || *base_id != head_repo->at("id");
    }
    const Json* user = rd::member(pull, "user");
    m.author = user ? rd::text(*user, "login") : std::string();
    m.author_name = user ? rd::text(*user, "full_name") : std::string();
    m.created = rd::text(pull, "created_at");
    m.updated = rd::text(pull, "updated_at");
    const std::string body = rd::text(pull, "body");
    m.agent = pipelines::agent_made(body);
    m.agent_name = pipelines::agent_named(body);
    return m;
}

std::vector<pipelines::Mr> pulls(const Json& answer, const StatusOf& status_of) {
    std::vector<pipelines::Mr> out;
    if (!answer.is_array()) return out;
    for (const Json& el : answer) {
        const Json* head = rd::member(el, "head");
        const std::string sha = head ? text::lower_ascii(rd::text(*head, "sha")) : std::string();
        if (auto m = parse_pull(el, status_of(sha))) out.push_back(std::move(*m));
    }
    return out;
}

StatusOf status_lookup(const hostfs::At& place, const std::filesystem::path& folder, const pipelines::Origin& origin) {
    return [place, folder, origin](const std::string& sha) -> std::optional<Json> {
        if (sha.size() != 40 || !std::ranges::all_of(sha, [](char c) {
                return text::is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            }))
            return std::nullopt;
        auto ran = pipelines::run(place, folder, argv::status(origin.path, sha), origin);
        if (!ran || ran->code != 0) return std::nullopt;
        return pipelines::json_of(ran->out);
    };
}

std::optional<std::vector<change_size::FileChange>> parse_files(const Json& answer) {
    if (!answer.is_array()) return std::nullopt;
    std::vector<change_size::FileChange> out;
    for (const Json& f : answer) {
        const Json* name = rd::member(f, "filename");
        if (!name || !name->is_string()) continue;
        out.push_back({name->get<std::string>(), rd::count(f, "additions").value_or(0),
                       rd::count(f, "deletions").value_or(0), false, false});
    }
    return out;
}

std::vector<std::uint64_t> comment_pages(std::uint64_t count) {
    const std::uint64_t last = count / 50 + (count % 50 ? 1 : 0);
    if (last <= 1) return {1};
    return {last - 1, last};
}

Json notes(const std::vector<Json>& pages) {
    Json out = Json::array();
    const auto copy = [](const Json& c, std::string_view key) {
        const Json* v = rd::member(c, key);
        return v ? *v : Json(nullptr);
    };
    for (const Json& page : pages) {
        if (!page.is_array()) continue;
        for (const Json& c : page) {
            Json note = Json::object();
            note["id"] = copy(c, "id");
            note["body"] = copy(c, "body");
            const Json* user = rd::member(c, "user");
            Json author = Json::object();
            author["login"] = user ? copy(*user, "login") : Json(nullptr);
            note["author"] = std::move(author);
            note["created_at"] = copy(c, "created_at");
            out.push_back(std::move(note));
        }
    }
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace corvex::forge_gitea
