/*
 * Builds the tea command lines for one repository and turns the JSON answers into the app's own
 * request, file and note values. The path-specific builders in argv all end in get or post, which
 * fix the shape of a tea call. For a list, status_lookup makes a function that runs tea for one
 * commit, pulls calls it once per element, and parse_pull folds both answers into one Mr. The
 * readers go through forge_read, so an absent or mistyped field mostly becomes a default instead
 * of an error.
 */
#include "forges/forge_gitea.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "forges/client_read.hpp"
#include "forges/forge_read.hpp"

namespace corvex::forge_gitea {

namespace {

namespace rd = forge_read;

std::string dec(std::uint64_t n) { return std::to_string(n); }

// An indent of -1 gives the one-line form. The replace handler matters because the default one
// throws on text that is not valid UTF-8.
std::string compact(const Json& body) { return body.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// ---------------------------------------------------------------- command lines

std::string merge_body(std::string_view head) {
    Json b = Json::object();
    b["Do"] = "merge";
    // Ties the merge to this commit: the server refuses it when the branch head has moved on.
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
// A pull's conversation is kept under the issue of the same number, hence the issues path. The
// limit of 50 must stay equal to the 50 in comment_pages, or the page numbers computed there would
// point at the wrong comments.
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

// ---------------------------------------------------------------- readers

std::optional<pipelines::Mr> parse_pull(const Json& pull, const std::optional<Json>& status) {
    // The number is the one field a pull cannot do without, since the reference and every later
    // command are built from it.
    const auto number = rd::count(pull, "number");
    if (!number) return std::nullopt;
    pipelines::Mr m;
    m.number = *number;
    m.ref = "#" + dec(*number);
    m.title = rd::text(pull, "title");
    m.url = rd::text(pull, "html_url");
    const Json* head = rd::member(pull, "head");
    const Json* base = rd::member(pull, "base");
    // Stands in for a missing head or base. Reading a member of JSON null gives empty text, so the
    // reads below need no checks of their own.
    static const Json kNull;
    const Json& h = head ? *head : kNull;
    const Json& b = base ? *base : kNull;
    m.branch = rd::text(h, "ref");
    m.labels = rd::labels(pull, "labels", false);
    // A true draft flag settles it; a false or missing one still leaves the title to decide, so
    // "WIP: new parser" and "[wip] parser" both count as drafts.
    if (const Json* d = rd::member(pull, "draft"); d && d->is_boolean() && d->get<bool>()) {
        m.draft = true;
    } else {
        const std::string t = text::lower_ascii(utf8::trim(m.title));
        m.draft = t.starts_with("wip:") || t.starts_with("[wip]");
    }
    // Without a boolean answer, conflicts keeps the value Mr starts with, so an unknown state is
    // not turned into a conflict.
    if (const Json* mg = rd::member(pull, "mergeable"); mg && mg->is_boolean()) m.conflicts = !mg->get<bool>();
    const std::string head_sha = rd::text(h, "sha");
    m.sha = text::lower_ascii(head_sha);
    if (status) {
        const auto total = rd::count(*status, "total_count");
        const Json* list = rd::member(*status, "statuses");
        // Either sign of a reported check is enough. With neither, no pipeline is set, because an
        // empty state would otherwise read as "running" below.
        if ((total && *total > 0) || (list && list->is_array() && !list->empty())) {
            pipelines::Pipeline p;
            // The short id is cut from the pull's head commit in the case the server sent, while
            // p.sha comes from the status answer and is lower-cased.
            p.id = utf8::first_chars(head_sha, 8);
            const std::string state = rd::text(*status, "state");
            // A warning counts as success. Whatever is not named here, pending and an empty state
            // included, becomes "running".
            p.status = state == "success" || state == "warning" ? "success"
                       : state == "failure" || state == "error" ? "failed"
                                                                  : "running";
            p.sha = text::lower_ascii(rd::text(*status, "sha"));
            m.pipeline = std::move(p);
        }
    }
    m.target = rd::text(b, "ref");
    const Json* head_repo = rd::member(h, "repo");
    // A head without a repository object counts as a fork, and one whose repository has no usable
    // id does not. Otherwise the ids decide: head 7 against base 3 is a fork, 7 against 7 is not,
    // and a missing base id is a fork.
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
    // An answer of another shape gives the same empty list as a repository with no open pulls.
    if (!answer.is_array()) return out;
    for (const Json& el : answer) {
        const Json* head = rd::member(el, "head");
        // An element without a head passes an empty id on, which the function from status_lookup
        // turns away by its length. The status is asked for before parse_pull looks at the number,
        // so an element that is then dropped has still cost one lookup.
        const std::string sha = head ? text::lower_ascii(rd::text(*head, "sha")) : std::string();
        if (auto m = parse_pull(el, status_of(sha))) out.push_back(std::move(*m));
    }
    return out;
}

StatusOf status_lookup(const hostfs::At& place, const std::filesystem::path& folder, const pipelines::Origin& origin) {
    // Captures copies, because the returned function outlives the references it was made from.
    return [place, folder, origin](const std::string& sha) -> std::optional<Json> {
        // The id becomes part of the API path, so it has to be plain hex before a command is built
        // from it.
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
        // An entry without a name is skipped, while missing line counts read as 0 and keep the
        // file in the list.
        if (!name || !name->is_string()) continue;
        out.push_back({name->get<std::string>(), rd::count(f, "additions").value_or(0),
                       rd::count(f, "deletions").value_or(0), false, false});
    }
    return out;
}

std::vector<std::uint64_t> comment_pages(std::uint64_t count) {
    // Rounds up without adding to count first, so it cannot overflow. 120 comments give 2 + 1 = 3
    // and pages 2 and 3; 100 give pages 1 and 2; 0 gives page 1, so there is always one page to
    // fetch.
    const std::uint64_t last = count / 50 + (count % 50 ? 1 : 0);
    if (last <= 1) return {1};
    return {last - 1, last};
}

Json notes(const std::vector<Json>& pages) {
    Json out = Json::array();
    // Copies a value whatever its type and turns a missing one into null, so every note carries
    // the same keys.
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
    // The server lists comments oldest first, so with pages 2 and 3 of 120 comments the reversal
    // runs from comment 120 down to 51.
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace corvex::forge_gitea
