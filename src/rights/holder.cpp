#include "rights/holder.hpp"

#include <vector>

#include "base/utf8.hpp"
#include "platform/platform.hpp"

namespace corvex::rights {
namespace {

constexpr std::size_t kHolderChars = 120;

std::string shell_word(std::string_view value) { return platform::Syntax(platform::Syntax::Posix).quote(value); }

std::string script_head(std::string_view d, std::string_view session, std::string_view flag_name, bool flag) {
    std::string out = "d=";
    out += d;
    out += "; hs=";
    out += shell_word(holder_value(session));
    out += "; ";
    out += flag_name;
    out += flag ? "=1\n" : "=0\n";
    return out;
}

// The answer's lines, each without a "\r" before its line feed and trimmed.
std::vector<std::string_view> close_lines(std::string_view answer) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= answer.size()) {
        auto end = answer.find('\n', start);
        if (end == std::string_view::npos) end = answer.size();
        out.push_back(utf8::trim(answer.substr(start, end - start)));
        start = end + 1;
    }
    return out;
}

}  // namespace

std::string holder_value(std::string_view session) {
    const std::string text = utf8::lossy(session);
    std::string out;
    std::size_t pos = 0;
    std::size_t kept = 0;
    while (kept < kHolderChars) {
        auto c = utf8::next(text, pos);
        if (!c) break;
        if (utf8::is_control(*c)) continue;
        utf8::append(out, *c);
        ++kept;
    }
    return out;
}

std::string release_script(std::string_view d, std::string_view session, bool drop) {
    return script_head(d, session, "drop", drop) +
           "gdw=$(cd \"$d\" 2>/dev/null && cd \"$(git rev-parse --git-dir 2>/dev/null)\" 2>/dev/null && pwd -P) || "
           "exit 0\n"
           "f=\"$gdw/corvex-holder\"\n"
           "[ \"$(sed -n 's/^session=//p' \"$f\" 2>/dev/null)\" = \"$hs\" ] || exit 0\n"
           "made=$(sed -n 's/^made=//p' \"$f\"); rm -f \"$f\"; echo @@released\n"
           "[ \"$drop\" = 1 ] && [ -n \"$made\" ] || exit 0\n"
           "[ \"$(git -C \"$d\" rev-parse HEAD 2>/dev/null)\" = \"$made\" ] && [ -z \"$(git -C \"$d\" status "
           "--porcelain 2>/dev/null)\" ] || exit 0\n"
           "b=$(git -C \"$d\" symbolic-ref -q --short HEAD); cd_=$(cd \"$d\" && cd \"$(git rev-parse "
           "--git-common-dir)\" && pwd -P); main=$(dirname \"$cd_\"); top=$(cd \"$d\" && pwd -P)\n"
           "git -C \"$main\" worktree remove \"$d\" 2>/dev/null && { [ -n \"$b\" ] && git -C \"$main\" branch -D "
           "\"$b\" >/dev/null 2>&1; echo @@dropped; echo @@build; echo \"$top\"; echo \"$cd_\"; }\n";
}

std::string close_script_keep(std::string_view d, std::string_view session, bool keep_branch) {
    return script_head(d, session, "kb", keep_branch) +
           "gdw=$(cd \"$d\" 2>/dev/null && cd \"$(git rev-parse --git-dir 2>/dev/null)\" 2>/dev/null && pwd -P) || "
           "exit 0\n"
           "f=\"$gdw/corvex-holder\"\n"
           "[ \"$(sed -n 's/^session=//p' \"$f\" 2>/dev/null)\" = \"$hs\" ] || exit 0\n"
           "rm -f \"$f\"\n"
           "cd_=$(cd \"$d\" && cd \"$(git rev-parse --git-common-dir)\" && pwd -P); top=$(cd \"$d\" && pwd -P)\n"
           "[ \"$gdw\" != \"$cd_\" ] || { echo @@kept; echo \"it is the main checkout\"; exit 0; }\n"
           "main=$(dirname \"$cd_\"); b=$(git -C \"$d\" symbolic-ref -q --short HEAD)\n"
           "[ -n \"$b\" ] || { echo @@kept; echo \"it is not on a branch\"; exit 0; }\n"
           "[ -z \"$(git -C \"$d\" status --porcelain 2>/dev/null)\" ] || { echo @@kept; echo \"$b has uncommitted "
           "changes\"; exit 0; }\n"
           "if [ \"$kb\" = 1 ]; then\n"
           "git -C \"$main\" worktree remove \"$d\" 2>/dev/null || { echo @@kept; echo \"git worktree remove "
           "failed\"; exit 0; }\n"
           "git -C \"$main\" worktree prune 2>/dev/null; echo @@removed; echo \"$b\"; echo @@branch-kept; echo "
           "@@build; echo \"$top\"; echo \"$cd_\"; exit 0\n"
           "fi\n"
           "if git -C \"$main\" remote get-url origin >/dev/null 2>&1; then\n"
           "to=; command -v timeout >/dev/null 2>&1 && to=\"timeout 30\"\n"
           "GIT_TERMINAL_PROMPT=0 GIT_SSH_COMMAND=\"${GIT_SSH_COMMAND:-ssh} -o BatchMode=yes\" $to git -C \"$main\" "
           "fetch -q origin </dev/null >/dev/null 2>&1\n"
           "fi\n"
           "baseline() {\n"
           "_bb=$(git -C \"$1\" config --get corvex.baseBranch 2>/dev/null)\n"
           "if [ -n \"$_bb\" ] && git check-ref-format --branch \"$_bb\" >/dev/null 2>&1 && git -C \"$1\" rev-parse "
           "-q --verify \"refs/remotes/origin/$_bb^{commit}\" >/dev/null 2>&1; then echo \"origin/$_bb\"; return; "
           "fi\n"
           "git -C \"$1\" rev-parse -q --verify 'refs/remotes/origin/HEAD^{commit}' >/dev/null 2>&1 && echo "
           "origin/HEAD\n"
           "true\n"
           "}\n"
           "\n"
           "base=$(baseline \"$main\")\n"
           "[ -n \"$base\" ] || base=$(git -C \"$main\" symbolic-ref -q --short HEAD)\n"
           "[ -n \"$base\" ] && [ \"$base\" != \"$b\" ] || { echo @@kept; echo \"its base line is unknown\"; exit 0; "
           "}\n"
           "if ! git -C \"$d\" merge-base --is-ancestor HEAD \"$base\" 2>/dev/null; then\n"
           "n=$(git -C \"$d\" rev-list --count \"$base..HEAD\" 2>/dev/null); echo @@kept; echo \"${n:-its} "
           "commit(s) on $b are not merged into $base\"; exit 0\n"
           "fi\n"
           "git -C \"$main\" worktree remove \"$d\" 2>/dev/null || { echo @@kept; echo \"git worktree remove "
           "failed\"; exit 0; }\n"
           "git -C \"$main\" worktree prune 2>/dev/null; git -C \"$main\" branch -D \"$b\" >/dev/null 2>&1\n"
           "echo @@removed; echo \"$b\"; echo @@build; echo \"$top\"; echo \"$cd_\";\n";
}

std::string close_script(std::string_view d, std::string_view session) { return close_script_keep(d, session, false); }

Json Closed::to_json() const {
    Json j = Json::object();
    j["removed"] = removed;
    j["branch"] = branch;
    j["kept"] = kept;
    return j;
}

Closed close_answer(std::string_view answer) {
    auto lines = close_lines(answer);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const bool kept = lines[i] == "@@kept";
        if (!kept && lines[i] != "@@removed") continue;
        std::string value = i + 1 < lines.size() ? std::string(lines[i + 1]) : std::string();
        Closed out;
        if (kept) {
            out.kept = std::move(value);
        } else {
            out.removed = true;
            out.branch = std::move(value);
        }
        return out;
    }
    return {};
}

void drop_build_later(const std::filesystem::path&, const std::optional<std::string>&, std::string_view) {
    // Shared build folders are not built yet: no worktree has one to remove.
}

}  // namespace corvex::rights
