/*
 * Opens a pull request through a forge's REST interface and looks up the open one of a branch.
 * Both calls turn the remote's URL into a forge value with `parse`, get a credential with
 * `authorization`, send one HTTP request and hand the JSON answer to the forge's `pr_of`, which
 * may yield nothing. They differ in how they fail: `create` returns a sentence with the forge's
 * own message worked in, while `status` turns each failure into null.
 */
#include "forges/pr_rest.hpp"

#include <variant>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/url_mask.hpp"
#include "base/utf8.hpp"
#include "forges/forge_http.hpp"
#include "forges/forge_read.hpp"
#include "forges/pr_forges.hpp"

namespace corvex::pr_forges {

namespace {

// The forge's own words on a refusal: one line, at most 400 characters,
// addresses' user information hidden.
std::string refusal_detail(const Json& answer) {
    // Looks in three places, in this order: `error.message`, the first entry of `errors`, then the
    // top-level `message`. A member that is there but is not a string counts as missing, so the
    // search goes on. The pointer leads into `answer`, which outlives it.
    const Json* said = nullptr;
    auto string_at = [](const Json* v) { return v && v->is_string() ? v : nullptr; };
    if (const Json* error = forge_read::member(answer, "error")) said = string_at(forge_read::member(*error, "message"));
    if (!said) {
        if (const Json* errors = forge_read::member(answer, "errors"); errors && errors->is_array() && !errors->empty())
            said = string_at(forge_read::member(errors->front(), "message"));
    }
    if (!said) said = string_at(forge_read::member(answer, "message"));
    if (!said) return {};
    const std::string raw = said->get<std::string>();
    std::string one_line;
    // White space only sets this flag; the space is written when the next visible character comes.
    // So " a \n b " becomes "a b", with nothing at either end.
    bool gap = false;
    for (std::size_t pos = 0; pos < raw.size();) {
        const std::size_t start = pos;
        auto c = utf8::next(raw, pos);
        if (!c) break;
        if (utf8::is_space(*c)) {
            gap = true;
            continue;
        }
        if (gap && !one_line.empty()) one_line += ' ';
        gap = false;
        one_line.append(raw, start, pos - start);
    }
    one_line = utf8::first_chars(one_line, 400);
    return one_line.empty() ? one_line : url_mask::mask(one_line);
}

constexpr std::string_view kNoForgeSentence =
    "Pull requests need a GitHub, GitLab, Bitbucket, Azure DevOps, Gitea or Forgejo remote.";

}  // namespace

Result<Json> create(const std::filesystem::path& top, std::string_view url, std::string_view branch,
                    const std::optional<std::string>& base, std::string_view title, std::string_view body,
                    bool draft) {
    auto forge = parse(url);
    if (!forge) return fail(std::string(kNoForgeSentence));
    // Built first, so a request that cannot be made ends here, before a credential is looked up or
    // anything is sent.
    TRY(auto request, forge->create_request(branch, base, title, body, draft));
    TRY(auto auth, authorization(top, *forge));
    TRY(auto answer, http("POST", request.first, auth, request.second));
    if (answer.status < 200 || answer.status > 299) {
        const std::string detail = refusal_detail(answer.body);
        const std::string host = sign_in_host(*forge);
        const std::string status = std::to_string(answer.status);
        if (answer.status == 401 || answer.status == 403) {
            // An empty detail would leave a space after the full stop; the loop below removes it.
            std::string sentence = "HTTP " + status + ": authentication failed at " + host + ". " + detail;
            while (!sentence.empty() && text::is_ascii_space(sentence.back())) sentence.pop_back();
            return fail(std::move(sentence));
        }
        if (!detail.empty()) return fail("HTTP " + status + ": " + detail);
        return fail("HTTP " + status + " from " + host);
    }
    Json result = Json::object();
    auto summary = forge->pr_of(answer.body);
    if (!summary) {
        // The forge said it opened the request: reporting a failure here
        // would make the person open a second one.
        result["url"] = "";
        result["output"] = "Pull request opened; the forge did not give its number or address.";
        return result;
    }
    // `[]` on a missing member yields null, so the string test covers a summary without an address
    // too.
    const Json& link = (*summary)["url"];
    result["url"] = link.is_string() ? link : Json("");
    result["output"] = "Pull request #" + (*summary)["number"].dump() + " opened: " + result["url"].get<std::string>();
    return result;
}

Json status(const std::filesystem::path& top, std::string_view url, std::string_view branch) {
    auto forge = parse(url);
    if (!forge) return nullptr;
    auto auth = authorization(top, *forge);
    if (!auth) return nullptr;
    const std::string b(branch);
    std::string address = forge->api();
    // Null means the answer itself is the list, as for Gitea; otherwise this names the member that
    // holds it. It also picks the search below: forges with a key filter by branch in the address,
    // so their first entry is taken, while the Gitea list is searched here.
    const char* list_key = nullptr;
    if (std::holds_alternative<BitbucketCloud>(forge->value)) {
        address += "?state=OPEN&pagelen=1&q=" + enc("source.branch.name=\"" + b + "\"");
        list_key = "values";
    } else if (std::holds_alternative<BitbucketServer>(forge->value)) {
        address += "?state=OPEN&direction=OUTGOING&limit=1&at=" + enc("refs/heads/" + b);
        list_key = "values";
    } else if (std::holds_alternative<AzureDevOps>(forge->value)) {
        address += "?searchCriteria.sourceRefName=" + enc("refs/heads/" + b) +
                   "&searchCriteria.status=active&%24top=1&api-version=7.1";
        list_key = "value";
    } else {
        address += "?state=open&sort=recentupdate&limit=50";
    }
    auto answer = http("GET", address, *auth, std::nullopt);
    if (!answer || answer->status < 200 || answer->status > 299) return nullptr;
    const Json* list = list_key ? forge_read::member(answer->body, list_key) : &answer->body;
    if (!list || !list->is_array() || list->empty()) return nullptr;
    const Json* found = nullptr;
    if (list_key) {
        found = &list->front();
    } else {
        // Throws if the value is not Gitea: the last `else` above takes every type without a
        // branch of its own, so a forge type added later needs one there.
        const auto& g = std::get<Gitea>(forge->value);
        const std::string full = text::lower_ascii(g.owner + "/" + g.repo);
        for (const Json& pull : *list) {
            const Json* head = forge_read::member(pull, "head");
            if (!head) continue;
            const Json* ref = forge_read::member(*head, "ref");
            if (!ref || !ref->is_string() || ref->get<std::string>() != b) continue;
            const Json* repo = forge_read::member(*head, "repo");
            const Json* name = repo ? forge_read::member(*repo, "full_name") : nullptr;
            // A fork can have a branch of the same name; its `full_name` differs and it is passed
            // over. Letter case is ignored, and an entry that names no repository is accepted on
            // the branch alone.
            if (name && name->is_string() && text::lower_ascii(name->get<std::string>()) != full) continue;
            found = &pull;
            break;
        }
        if (!found) return nullptr;
    }
    auto summary = forge->pr_of(*found);
    return summary ? std::move(*summary) : Json(nullptr);
}

}  // namespace corvex::pr_forges
