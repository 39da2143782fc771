/*
 * Runs a bash script on this computer or on an SSH host and returns what it printed. run_at picks
 * the place with on_host, lets the builder write the script around the folder expression, and
 * sends it to bash or to the remote runner. Apart from the host's 255 case, exit codes are not
 * reported.
 */
#include "session_lifecycle/runner.hpp"

#include "base/utf8.hpp"
#include "platform/off_main.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "remote/remote.hpp"
#include "remote/runner.hpp"

namespace corvex::session_lifecycle {

std::optional<std::string> on_host(const std::optional<std::string>& host) {
    if (!host || host->empty() || *host == "local") return std::nullopt;
    return *host;
}

std::string q(std::string_view text) { return platform::Syntax(platform::Syntax::Posix).quote(text); }

Answer bash(const std::string& script, std::chrono::seconds limit) {
    process::Command command("bash", {"-c", script});
    // The scripts look for processes working inside a worktree; started from
    // the app's own folder, their helpers could count as such.
    command.cwd = "/";
    auto ran = off_main::output_within(std::move(command), limit, {.out_limit = kAnswerMax});
    if (!ran) return std::unexpected("bash: " + ran.error().message);
    if (ran->out_too_large) return std::unexpected(std::string("bash: the script printed more than 16 MiB"));
    return utf8::lossy(ran->out);
}

Answer run_at(const std::optional<std::string>& host, const std::string& folder, const Builder& builder,
              std::chrono::seconds limit) {
    auto alias = on_host(host);
    if (!alias) return bash(builder(q(folder)), limit);
    if (!remote::alias_ok(*alias) || !remote::jail_ok(folder))
        return std::unexpected(std::string("invalid host or folder"));
    // The guard stands between the assignment and the body, so it must stay ahead of the builder's
    // text. The double quotes around $d0 keep a folder with spaces one word.
    std::string script = "d0=" + remote::rexpr(folder) + "\n" + remote::jail_sh("d0") + builder("\"$d0\"");
    auto ran = remote::run(*alias, script, limit);
    if (!ran) return std::unexpected(ran.error());
    // ssh's own failure: no answer of the script to read.
    if (ran->code == 255 && ran->out.empty()) return std::unexpected(remote::explain(*alias, ran->err));
    return utf8::lossy(ran->out);
}

bool local_folder_ok(std::string_view folder) {
    // Demanding a leading '/' also rules out a leading "-".
    if (folder.empty() || folder.front() != '/') return false;
    std::size_t pos = 0;
    while (auto c = utf8::next(folder, pos)) {
        if (utf8::is_control(*c)) return false;
    }
    std::size_t start = 0;
    while (start <= folder.size()) {
        auto slash = folder.find('/', start);
        if (slash == std::string_view::npos) slash = folder.size();
        // Whole pieces are compared: "/a/../b" is refused, while "/a/..b" passes. The last piece
        // is tested too, so "/a/.." is refused.
        if (folder.substr(start, slash - start) == "..") return false;
        start = slash + 1;
    }
    return true;
}

}  // namespace corvex::session_lifecycle
