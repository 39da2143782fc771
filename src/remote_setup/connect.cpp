/*
 * Runs one verbose ssh login, collects its error output and sorts it into a kind, a sentence and a
 * short detail for the front end. The typed target is parsed and resolved first, then the local
 * key pairs are gathered, then ssh runs against a deadline that started with the call. The
 * diagnosis rests on the wording of ssh's messages, and several failures share the same lines, so
 * the order in which they are tested is part of the logic.
 */
#include "remote_setup/connect.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "git/runner.hpp"
#include "platform/off_main.hpp"
#include "remote/runner.hpp"

namespace corvex::remote_setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// stat follows links, so a link to a key file counts as well.
bool connect_regular(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// finished stays false when ssh could not be started or was killed at the deadline; status then
// keeps -1 and err carries the reason.
struct SshRun {
    std::string err;
    bool finished = false;
    int status = -1;
};

SshRun connect_run(const Target& t, Clock::time_point deadline, std::chrono::milliseconds limit) {
    SshRun r;
    // -v is needed because the offered keys and accepted methods appear just in debug lines.
    // ControlMaster and ControlPath are switched off so that an open shared connection cannot make
    // the test succeed without a login. BatchMode turns every question into a failure, as no one
    // is there to answer.
    process::Command c(remote::ssh_path(),
                       {"-v", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o", "ControlMaster=no", "-o",
                        "ControlPath=none", "-o", "ConnectTimeout=8", "-o", "NumberOfPasswordPrompts=0", "-a", "-x",
                        "-T"});
    // Without a typed port nothing is passed, so a Port from the ssh config still applies.
    if (t.port) c.arg("-p").arg(std::to_string(*t.port));
    c.arg(t.dest).arg("--").arg("true");
    c.err = process::Stdio::pipe();
    auto started = process::Child::start(std::move(c));
    if (!started) {
        // A failed start takes the same way as ssh's own errors: diagnose reads this text and can
        // show its last line.
        r.err = remote::explain_spawn("ssh", started.error());
        return r;
    }
    process::Child child = std::move(*started);
    UniqueFd err = std::move(child.stderr_fd());
    std::string bytes;
    for (;;) {
        auto st = child.try_wait();
        if (st && *st) {
            // What is left in the pipe, briefly.
            const auto until = Clock::now() + 500ms;
            // ssh can exit with its last and most telling lines still unread. The wait is limited
            // to 500 ms because another process that inherited the pipe could hold it open, and
            // its end would then not come.
            while (err.valid() && Clock::now() < until) {
                pollfd p{err.get(), POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                char buf[8192];
                ssize_t n = ::read(err.get(), buf, sizeof buf);
                if (n <= 0) break;
                // Past 4 MiB the bytes are still read but dropped.
                if (bytes.size() < (4u << 20)) bytes.append(buf, static_cast<std::size_t>(n));
            }
            r.finished = true;
            r.status = (*st)->shell_code();
            break;
        }
        if (!st || Clock::now() >= deadline) {
            // The whole group is killed, so helpers such as a ProxyCommand in it go too; the wait
            // then reaps the child.
            child.signal_group(SIGKILL);
            (void)child.wait();
            // diagnose looks for the words "did not answer within" and reports "timeout", unless
            // an earlier test matches first. A limit of 20000 ms reads as 20 s; parts of a second
            // are cut off.
            r.err = (utf8::valid(bytes) ? bytes : std::string()) + "\ndid not answer within " +
                    std::to_string(limit.count() / 1000) + " s";
            return r;
        }
        pollfd p{err.get(), POLLIN, 0};
        if (err.valid() && ::poll(&p, 1, 20) > 0) {
            char buf[8192];
            ssize_t n = ::read(err.get(), buf, sizeof buf);
            // Reading goes on past the 4 MiB cap, since a full pipe would block ssh until the
            // deadline.
            if (n > 0 && bytes.size() < (4u << 20)) bytes.append(buf, static_cast<std::size_t>(n));
            // A closed pipe polls as ready at once, so it is dropped here and the loop sleeps 20
            // ms per turn until ssh exits.
            if (n == 0) err.reset();
        } else if (!err.valid()) {
            std::this_thread::sleep_for(20ms);
        }
    }
    // Output that is not valid UTF-8 is dropped as a whole, leaving diagnose the exit status
    // alone.
    r.err = utf8::valid(bytes) ? bytes : std::string();
    return r;
}

std::uint32_t connect_agent_keys() {
    process::Command c(remote::openssh_path("ssh-add"), {"-l"});
    auto out = off_main::output_within(std::move(c), 10s, {.out_limit = 1u << 20, .input = std::nullopt});
    // ssh-add also exits with an error when the agent holds no keys or no agent runs, so both
    // count as 0.
    if (!out || out->out_too_large || !out->status.success()) return 0;
    std::uint32_t n = 0;
    // Each listed key has its SHA256 fingerprint on its line, and the comparison adds 1 or 0.
    for (auto line : text::lines(utf8::lossy(out->out))) n += line.find("SHA256:") != std::string_view::npos;
    return n;
}

}  // namespace

Json Diagnosis::to_json() const {
    Json j = Json::object();
    j["kind"] = kind;
    j["say"] = say;
    j["offered"] = offered;
    j["methods"] = methods;
    j["detail"] = detail;
    return j;
}

Json Connect::to_json() const {
    Json j = Json::object();
    j["target"] = target ? target->to_json() : Json(nullptr);
    j["resolved"] = resolved.to_json();
    j["diagnosis"] = diagnosis.to_json();
    j["keys"] = keys;
    j["agent_keys"] = agent_keys;
    j["ms"] = ms;
    return j;
}

Diagnosis diagnose(std::string_view host, std::string_view err, bool finished, int status) {
    Diagnosis d;
    const auto lines = text::lines(err);
    for (auto line : lines) {
        constexpr std::string_view kOffer = "Offering public key: ";
        constexpr std::string_view kCan = "Authentications that can continue: ";
        if (auto at = line.find(kOffer); at != std::string_view::npos) {
            auto rest = line.substr(at + kOffer.size());
            // The word up to the first blank is the key's file: "Offering public key:
            // /home/ann/.ssh/id_rsa RSA SHA256:..." gives /home/ann/.ssh/id_rsa. Repeated offers
            // are listed once.
            std::string word(rest.substr(0, rest.find_first_of(" \t")));
            if (std::find(d.offered.begin(), d.offered.end(), word) == d.offered.end()) d.offered.push_back(word);
        }
        if (auto at = line.find(kCan); at != std::string_view::npos) {
            // ssh prints this list after each refused attempt, so the last one stands.
            // "publickey,password" becomes two entries.
            d.methods.clear();
            std::string_view rest = utf8::trim(line.substr(at + kCan.size()));
            while (!rest.empty()) {
                auto comma = rest.find(',');
                auto piece = utf8::trim(rest.substr(0, comma));
                if (!piece.empty()) d.methods.emplace_back(piece);
                rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            }
        }
    }
    std::vector<std::string_view> kept;
    // Walks from the end to keep the last six lines that are neither blank nor debug1 output, then
    // turns them back into reading order.
    for (auto it = lines.rbegin(); it != lines.rend() && kept.size() < 6; ++it) {
        if (utf8::trim(*it).empty() || it->starts_with("debug1:")) continue;
        kept.push_back(*it);
    }
    std::reverse(kept.begin(), kept.end());
    for (std::size_t i = 0; i < kept.size(); ++i) d.detail += (i ? "\n" : "") + std::string(kept[i]);

    const std::string low = text::lower_ascii(err);
    auto has = [&](std::string_view s) { return low.find(s) != std::string::npos; };
    auto method = [&](std::string_view m) { return std::find(d.methods.begin(), d.methods.end(), m) != d.methods.end(); };
    const std::string h(host);
    // Success is tested first: ssh may log a refused or timed out address and still log in through
    // the next one.
    if (finished && status == 0) {
        d.kind = "ok";
        d.say = "Connected to " + h + ".";
    } else if (has("remote host identification has changed") || (has("host key for") && has("has changed"))) {
        // Must come before the unknown-key test, because ssh ends a changed-key refusal with "Host
        // key verification failed" as well.
        d.kind = "hostkey_changed";
        d.say = "The host key of " + h +
                " changed since you last connected. That happens when a server is reinstalled \u2014 or when someone "
                "is in between. The app will not override it.";
    } else if (has("host key verification failed") || has("no matching host key") ||
               (has("is known for") && has("no "))) {
        d.kind = "hostkey_unknown";
        d.say = "This computer has never seen " + h + " before. Check its fingerprint once, then the app trusts it.";
    } else if (has("could not resolve hostname") || has("name or service not known") || has("nodename nor servname")) {
        d.kind = "dns";
        d.say = h + " is not a name this computer can find. Check the spelling, or type user@address.";
    } else if (has("connection refused")) {
        d.kind = "refused";
        d.say = h + " is there, but nothing answers on its SSH port. Is the SSH server running, and is it the right port?";
    } else if (has("timed out") || has("no route to host") || has("network is unreachable") ||
               has("did not answer within")) {
        d.kind = "timeout";
        d.say = h + " does not answer. A firewall, a VPN that is off, or the wrong address.";
    } else if (has("partial success") || (method("keyboard-interactive") && has("server accepts key"))) {
        // Tested before the "permission denied" cases, since a login that stops at the second
        // factor without prompts ends with those words too.
        d.kind = "two_factor";
        d.say = h + " asks for a second factor on every login. The app connects without prompts, so this user needs "
                    "key-only login.";
    } else if (has("permission denied") && !d.methods.empty() && !method("publickey")) {
        // An empty list of methods proves nothing, so this needs a list that was seen and lacks
        // publickey.
        d.kind = "password_only";
        d.say = h + " only accepts passwords for this user. Allow key login, then authorise your key with your "
                    "password once.";
    } else if (has("permission denied") && d.offered.empty()) {
        d.kind = "no_key";
        d.say = "This computer has no SSH key to offer. Create one \u2014 it stays on this computer.";
    } else if (has("permission denied") || has("too many authentication failures")) {
        // What remains of "permission denied" is a server that takes keys, or named no methods,
        // and refused those offered.
        d.kind = "key_refused";
        d.say = h + " does not know your key yet. Add the public key to the server once.";
    } else {
        d.kind = "other";
        d.say = kept.empty() ? h + " did not let the app in." : std::string(kept.back());
    }
    // A URL with credentials never reaches the front end as written.
    d.say = git::mask(d.say);
    d.detail = git::mask(d.detail);
    return d;
}

Connect connect(std::string_view typed, std::chrono::milliseconds limit) {
    const auto start = Clock::now();
    Connect c;
    auto target = parse_target(typed);
    if (!target) {
        // Nothing was run: target stays empty and becomes null in the JSON, and ms stays 0.
        c.diagnosis.kind = "input";
        c.diagnosis.say = target.error();
        return c;
    }
    c.target = *target;
    c.resolved = resolve(*target);
    std::vector<std::string> candidates = c.resolved.identity_files;
    for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa", "id_ed25519_corvex"}) {
        candidates.push_back((home() / ".ssh" / name).string());
    }
    for (const auto& k : candidates) {
        // A key counts when the private file and its .pub both exist. Files from the ssh config
        // come first, and a default name that is also configured is listed once.
        if (connect_regular(k) && connect_regular(k + ".pub") &&
            std::find(c.keys.begin(), c.keys.end(), k) == c.keys.end()) {
            c.keys.push_back(k);
        }
    }
    // The deadline counts from the start of the call, so time spent in resolve shortens the login;
    // limit itself is passed on for the message.
    const SshRun run = connect_run(*target, start + limit, limit);
    c.diagnosis = diagnose(target->host, run.err, run.finished, run.status);
    c.agent_keys = connect_agent_keys();
    c.ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    return c;
}

}  // namespace corvex::remote_setup
