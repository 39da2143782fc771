/*
 * Builds one shell script that checks the destination, clones into it and reports through "@@"
 * lines, then streams it to the host as a job. The destination is checked twice, here before
 * anything is sent and again by the script on the host, and both refusals give the same message.
 */
#include "remote_setup/clone.hpp"

#include "base/utf8.hpp"
#include "git/runner.hpp"
#include "remote/remote.hpp"
#include "remote/runner.hpp"

namespace corvex::remote_setup {

bool url_ok(std::string_view url) {
    if (url.empty() || url.size() > 512 || url.front() == '-') return false;
    std::size_t pos = 0;
    while (pos < url.size()) {
        // Going by code point also catches white space outside ASCII; bytes that do not decode are
        // refused.
        auto c = utf8::next(url, pos);
        if (!c || utf8::is_space(*c) || utf8::is_control(*c)) return false;
    }
    return true;
}

std::expected<Done, std::string> clone(command::Host* host, const std::string& alias, const std::string& job,
                                       const std::string& url, const std::string& dest) {
    if (!url_ok(url)) return std::unexpected(std::string("invalid repository URL"));
    if (!remote::jail_ok(dest)) return std::unexpected(remote::jail_err(alias, dest));
    std::string script = "d=" + remote::rexpr(dest) + "\n" + remote::jail_sh("d");
    // These checks must come before the clone, whose failure branch deletes $d: past them, $d is
    // either absent or an empty folder. A plain file at $d is listed by ls under its own name, so
    // it counts as not empty and ends with exit 7.
    script += "if [ -d \"$d/.git\" ]; then cd \"$d\"; echo \"@@path $(pwd)\"; echo \"@@existed yes\"; exit 0; fi\n"
              "if [ -e \"$d\" ] && [ -n \"$(ls -A \"$d\" 2>/dev/null)\" ]; then echo \"@@fail $d exists and is not "
              "empty.\"; exit 7; fi\n"
              "mkdir -p \"$(dirname \"$d\")\"\n"
              "echo \"@@step Cloning into $d\"\n";
    // Nobody can answer a prompt in this job, so git and ssh are told to fail instead of asking,
    // also for an unknown host key. --progress makes git report progress although its output is
    // not a terminal, and "--" ends the options before the URL.
    script += "GIT_TERMINAL_PROMPT=0 GIT_SSH_COMMAND='ssh -o BatchMode=yes -o StrictHostKeyChecking=yes' git clone "
              "--progress -- " +
              remote::sq(url) +
              "  \"$d\" || { rm -rf \"$d\"; echo \"@@fail The clone stopped; nothing was left behind.\"; exit 6; }\n";
    script += "cd \"$d\"; echo \"@@path $(pwd)\"\n";
    auto out = stream(host, alias, job, script, std::chrono::seconds(1800));
    if (!out) return std::unexpected(out.error());
    if (out->marks.contains("jail")) return std::unexpected(remote::jail_err(alias, dest));
    return done(*out, "Cloned.");
}

}  // namespace corvex::remote_setup
