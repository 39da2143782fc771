/*
 * Runs shell script text here or on a remote host and hands back what it printed as UTF-8. run_at
 * picks the place: here it goes through run_local, elsewhere it puts the folder expression and the
 * jail guard before the built script and goes through remote::run. Since exit statuses are mostly
 * not reported, a script has to say in its output what went wrong.
 */
#include "rights/script_run.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "platform/git_env.hpp"
#include "platform/off_main.hpp"
#include "platform/process.hpp"
#include "remote/remote.hpp"
#include "remote/runner.hpp"
#include "rights/spelling.hpp"

namespace corvex::rights {

namespace {

constexpr std::uint64_t kScriptAnswerMax = 16u << 20;
constexpr std::size_t kFolderMax = 4096;
constexpr std::size_t kSaidChars = 5000;

}  // namespace

Result<std::string> run_local(const std::string& script, std::chrono::seconds limit) {
    process::Command command("bash", {"-c", script});
    command.cwd = "/";
    git_env::apply(command, {});
    auto ran = off_main::output_within(std::move(command), limit, {.out_limit = kScriptAnswerMax});
    if (!ran) {
        // A timeout is told from other failures only by its message text, so both calls must get
        // the same `limit`.
        if (ran.error().message == off_main::timed_out_text(limit))
            return fail(fmt::format("bash: the script did not finish within {} s", limit.count()));
        return fail("bash: " + ran.error().message);
    }
    return utf8::lossy(ran->out);
}

// An empty answer can mean a failed run or a script that printed nothing; use run_local where the
// difference matters.
std::string local_sh(const std::string& script, std::chrono::seconds limit) {
    return run_local(script, limit).value_or(std::string());
}

bool is_here(const std::optional<std::string>& host) { return !host || host->empty() || *host == "local"; }

Result<std::string> run_at(const std::optional<std::string>& host, const std::string& folder, const ScriptFor& build,
                           std::chrono::seconds limit) {
    if (is_here(host)) return run_local(build(sh_word(folder)), limit);
    // Both checks come before the host and folder are put into any command or script text.
    if (!remote::alias_ok(*host) || !remote::jail_ok(folder)) return fail("invalid host or folder");
    // The built part follows the guard with nothing between them, so the guard's text has to end
    // its own last command. "$d0" comes already double-quoted, so builders must not quote it
    // again.
    std::string script = "d0=" + remote::rexpr(folder) + "\n" + remote::jail_sh("d0") + build("\"$d0\"");
    auto ran = remote::run(*host, script, limit);
    if (!ran) return fail(ran.error());
    // ssh's own failure: no answer of the script to read.
    if (ran->code == 255 && ran->out.empty()) return fail(remote::explain(*host, ran->err));
    // Any other exit status is passed over: even 255 counts as an answer once the script has
    // printed something.
    return utf8::lossy(ran->out);
}

Status script_folder_ok(std::string_view folder) {
    bool plain = folder.size() <= kFolderMax && utf8::valid(folder);
    std::size_t pos = 0;
    // Stops at the first character refused; utf8::next moves `pos` on. An empty folder skips the
    // loop.
    while (plain && pos < folder.size()) {
        auto c = utf8::next(folder, pos);
        plain = c && !utf8::is_control(*c) && !utf8::turns_text(*c);
    }
    if (plain) return {};
    return fail("The folder \u201c" + utf8::shortened(folder) +
                "\u201d cannot hold a worktree: its name is too long or holds control characters.");
}

std::string script_said(std::string_view line) { return utf8::shortened(line, kSaidChars); }

}  // namespace corvex::rights
