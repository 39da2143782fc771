#include "secret_request/delivery.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "platform/off_main.hpp"
#include "platform/platform.hpp"
#include "remote/remote.hpp"

namespace corvex::secret_request {

using namespace std::chrono_literals;

namespace {

std::string delivery_sq(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// The script's run: on a host over SSH, here with bash as the SSH runner runs
// it there (emptied environment, the script on standard input, 30 s).
Result<std::string> delivery_run(const std::string& host, const std::string& script) {
    if (!host.empty()) {
        auto ran = remote::run(host, script, 30s);
        if (!ran) return fail(ran.error());
        if (!ran->ok) return fail("The one-read file could not be made on " + host + ".");
        return std::move(ran->out);
    }
    process::Command c("/bin/bash", {"-s"});
    c.clear_env = true;
    c.set_env("HOME", platform::home().string());
    c.set_env("LC_ALL", "C");
    c.set_env("PATH", "/usr/bin:/bin");
    std::string input = script;
    auto ran = off_main::output_within(std::move(c), 30s, {.input = std::move(input)});
    if (!ran) return fail("The one-read file could not be made on this computer: " + ran.error().message);
    if (!ran->status.success()) return fail(std::string("The one-read file could not be made on this computer."));
    return std::move(ran->out);
}

}  // namespace

std::string_view wire_word(Scope scope) {
    switch (scope) {
    case Scope::Once: return "once";
    case Scope::Session: return "session";
    case Scope::Project: return "project";
    }
    return "once";
}

std::string_view card_text(Scope scope) {
    switch (scope) {
    case Scope::Once: return "once";
    case Scope::Session: return "this session";
    case Scope::Project: return "always for this project";
    }
    return "once";
}

std::optional<Scope> scope_of(std::string_view word) {
    if (word == "once") return Scope::Once;
    if (word == "session") return Scope::Session;
    if (word == "project") return Scope::Project;
    return std::nullopt;
}

std::string delivery_script(const std::string& name, const Secret& value, std::chrono::seconds ttl) {
    const long long secs = std::max<long long>(ttl.count(), 1);
    const long long stale = (secs + 29) / 30 + 1;
    std::string s;
    s += "umask 077\n";
    s += "b=\"$HOME/.cache/corvex-secrets\"\n";
    s += "mkdir -p \"$b\" && chmod 700 \"$b\" || exit 1\n";
    s += fmt::format("find \"$b\" -maxdepth 1 -name 'corvex-secret.*' -mmin +{} -exec rm -rf {{}} + 2>/dev/null\n", stale);
    s += "D=\n";
    s += "if command -v systemd-run >/dev/null 2>&1 && XDG_RUNTIME_DIR=\"/run/user/$(id -u)\" systemd-run --user "
         "--scope --quiet /bin/true >/dev/null 2>&1; then D=scope; elif command -v setsid >/dev/null 2>&1; then "
         "D=setsid; fi\n";
    s += "detach() { case $D in scope) XDG_RUNTIME_DIR=\"/run/user/$(id -u)\" systemd-run --user --scope --quiet "
         "--collect \"$@\" ;; setsid) setsid \"$@\" ;; *) \"$@\" ;; esac; }\n";
    s += "d=$(mktemp -d \"$b/corvex-secret.XXXXXXXXXX\") || exit 1\n";
    s += "f=\"$d/" + name + "\"\n";
    s += "mkfifo -m 600 \"$f\" || { rmdir \"$d\"; exit 1; }\n";
    s += "v=" + delivery_sq(value.reveal()) + "\n";
    // The writer opens the pipe (which waits for the first reader), removes
    // its name at once so that no later reader can open it, then writes the
    // whole value in one write: a second reader meets end-of-file or no file,
    // never half the value, and never waits.
    // The writer has a deadline of its own just after the expiry: the expiry
    // only unblocks it while the pipe is there, and a folder removed early
    // would leave it waiting in open() for good, holding the value.
    s += "W=; command -v timeout >/dev/null 2>&1 && W=\"timeout " + std::to_string(secs + 1) + "\"\n";
    s += "printf '%s' \"$v\" | detach $W /bin/bash --noprofile --norc -c 'trap \"\" HUP; IFS= read -r -d \"\" v; "
         "exec 3>\"$1\" || exit 1; rm -rf \"$2\"; printf \"%s\" \"$v\" | dd obs=16384 2>/dev/null >&3; v=; "
         "exec 3>&-' corvex-secret-writer \"$f\" \"$d\" >/dev/null 2>&1 &\n";
    s += "v=\n";
    s += "detach /bin/bash --noprofile --norc -c 'trap \"\" HUP; sleep \"$3\"; if [ -p \"$1\" ]; then exec 3<>\"$1\"; "
         "exec 3<&-; sleep 1; rm -rf \"$2\"; fi' corvex-secret-expiry \"$f\" \"$d\" " +
         std::to_string(secs) + " </dev/null >/dev/null 2>&1 &\n";
    s += "printf '%s\\n' \"$f\"\n";
    return s;
}

std::string answer_text(const std::string& name, const std::string& path, Scope scope, std::chrono::seconds ttl) {
    const long long minutes = std::max<long long>(std::max<long long>(ttl.count(), 1) / 60, 1);
    std::string closing;
    switch (scope) {
    case Scope::Once: closing = "For another read, ask again: the person decides each time."; break;
    case Scope::Session:
        closing = "The person allowed it for this session: ask again by the same name for the next read, without a card.";
        break;
    case Scope::Project:
        closing = "The person allowed it always for this project: ask again by the same name for the next read.";
        break;
    }
    return "Allowed. " + name + " is ready for one read at " + path + " (gone after " + std::to_string(minutes) +
           " minutes or the first read; one reader only). Read it only inside the command that needs it, e.g.  " +
           name + "=\"$(cat " + delivery_sq(path) +
           ")\" your-command  and never print, echo, log or save the value, nor put it into a message. " + closing;
}

Result<std::string> serve(const Env& env, const Who& who, const std::string& host, const Need& need,
                          const Source& source, Scope scope, const std::string& how) {
    TRY(Secret value, resolve(env, source));
    std::string script = delivery_script(need.name, value, env.ttl);
    auto ran = delivery_run(host, script);
    wipe(script);
    if (!ran) return fail(ran.error());
    std::string out = utf8::lossy(*ran);
    if (out.ends_with("\n")) out.pop_back();
    if (out.ends_with("\r")) out.pop_back();
    const auto nl = out.rfind('\n');
    const std::string path(utf8::trim(nl == std::string::npos ? out : out.substr(nl + 1)));
    if (!path.ends_with("/" + need.name) || path.find("/corvex-secret.") == std::string::npos)
        return fail("The one-read file could not be made.");
    std::string answer = answer_text(need.name, path, scope, env.ttl);
    if (!value.empty() && answer.find(value.reveal()) != std::string::npos)
        return fail("The answer would have shown the value, so it was not given. Ask again.");
    audit(env.logbook, "secret.allowed", who,
          need.name + " \u00b7 " + std::string(card_text(scope)) + " \u00b7 " + source.label() + " \u00b7 " + how +
              " \u00b7 on " + (host.empty() ? std::string("this computer") : host) +
              ": its read or expiry there is not reported");
    return answer;
}

}  // namespace corvex::secret_request
