/*
 * Builds the argument vectors for gh and glab that read a request, post its verdict comment and
 * look up branches, users, projects and uploads. The functions run nothing: each returns its words
 * for a caller to execute, the client's name first. The gh and glab subcommands name the
 * repository with -R, while the api calls carry it inside the URL path, which for GitLab goes
 * through pipelines::enc.
 */
#include "forges/review_argv.hpp"

#include "base/text.hpp"

namespace corvex::pr_review {

// Works byte by byte, so a multi-byte character becomes several escapes. For example "fix/a+b"
// gives "fix%2Fa%2Bb".
std::string query_enc(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        // Without the unsigned cast a byte above 127 could be negative, and its shift would index
        // before the start of kHex.
        const auto b = static_cast<unsigned char>(ch);
        if (text::is_ascii_alnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
            out += ch;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

namespace argv {

namespace {
using pipelines::GITHUB_PUBLIC_HOST;
std::string s(std::string_view v) { return std::string(v); }
std::string dec(std::uint64_t n) { return std::to_string(n); }
}  // namespace

Words gh_view(std::string_view path, std::uint64_t number) {
    return {"gh", "pr", "view", dec(number), "-R", s(path), "--json", s(pipelines::kGhViewFields)};
}
Words gh_diff(std::string_view path, std::uint64_t number) {
    return {"gh", "pr", "diff", dec(number), "-R", s(path), "--color", "never"};
}
Words gh_comment(std::string_view path, std::uint64_t number, std::string_view body) {
    return {"gh", "pr", "comment", dec(number), "-R", s(path), "--body", s(body)};
}
// The limit of 20 here and per_page=20 in gl_from equal kFromListMax in pr_review.hpp; change them
// together.
Words gh_from(std::string_view path, std::string_view branch) {
    return {"gh", "pr", "list", "-R", s(path), "--head", s(branch), "--state", "open", "--limit", "20",
            "--json", s(pipelines::kGhFromFields)};
}
Words gh_repo(std::string_view path) { return {"gh", "api", "--hostname", s(GITHUB_PUBLIC_HOST), "repos/" + s(path)}; }
Words gh_user() { return {"gh", "api", "--hostname", s(GITHUB_PUBLIC_HOST), "user"}; }
Words gl_note(std::string_view path, std::uint64_t number, std::string_view body) {
    return {"glab", "mr", "note", dec(number), "-R", s(path), "-m", s(body)};
}
// Descending creation order puts the newest note first, as Read::notes requires. One page of 100
// is requested, so older notes stay out of the answer.
Words gl_notes(std::string_view host, std::string_view path, std::uint64_t number) {
    return {"glab", "api", "--hostname", s(host),
            "projects/" + pipelines::enc(path) + "/merge_requests/" + dec(number) +
                "/notes?per_page=100&sort=desc&order_by=created_at"};
}
Words gl_project(std::string_view host, std::string_view path) {
    return {"glab", "api", "--hostname", s(host), "projects/" + pipelines::enc(path)};
}
// The branch sits in the query string, where a raw "&" or "#" would end its value early; hence
// query_enc.
Words gl_from(std::string_view host, std::string_view path, std::string_view branch) {
    return {"glab", "api", "--hostname", s(host),
            "projects/" + pipelines::enc(path) + "/merge_requests?state=opened&source_branch=" + query_enc(branch) +
                "&per_page=20"};
}
Words gl_user(std::string_view host) { return {"glab", "api", "--hostname", s(host), "user"}; }
// Secret and file enter the URL as they are, so the caller must have passed them through
// shot_name_ok, whose alphabet needs no escaping.
Words gl_upload(std::string_view host, std::string_view path, std::string_view secret, std::string_view file) {
    return {"glab", "api", "--hostname", s(host),
            "projects/" + pipelines::enc(path) + "/uploads/" + s(secret) + "/" + s(file)};
}

}  // namespace argv

}  // namespace corvex::pr_review
