/*
 * Builds the shell script for one installation step and runs it on a host as a job. install finds
 * the step's time limit and success sentence in kSteps, gets the text from install_script using
 * the current pins, passes it to stream, and lets done turn the output into an outcome. The
 * scripts report through lines beginning with "@@", which the job reader interprets: step and
 * progress while running, fail for the sentence shown on failure, version and others as results.
 * Pins are pasted into shell text, so install_script checks them before a builder may use them.
 */
#include "remote_setup/install.hpp"

#include <mutex>

#include <fmt/format.h>

#include "remote/remote.hpp"
#include "remote/runner.hpp"

#ifndef CORVEX_PIN_COMPANION_BASE
#define CORVEX_PIN_COMPANION_BASE ""
#endif
#ifndef CORVEX_PIN_COMPANION_DIGESTS
#define CORVEX_PIN_COMPANION_DIGESTS ""
#endif
#ifndef CORVEX_PIN_NVM_URL
#define CORVEX_PIN_NVM_URL ""
#endif
#ifndef CORVEX_PIN_NVM_SHA256
#define CORVEX_PIN_NVM_SHA256 ""
#endif
#ifndef CORVEX_PIN_CLAUDE_URL
#define CORVEX_PIN_CLAUDE_URL ""
#endif
#ifndef CORVEX_PIN_CLAUDE_SHA256
#define CORVEX_PIN_CLAUDE_SHA256 ""
#endif

namespace corvex::remote_setup {
namespace {

using namespace std::chrono_literals;

// Release targets that may get a checksum. The spelling must equal what the script composes on the
// host from its system, architecture and libc, or the lookup there finds nothing.
constexpr std::string_view kTargets[] = {"x86_64-unknown-linux-gnu", "x86_64-unknown-linux-musl",
                                         "aarch64-unknown-linux-gnu", "aarch64-unknown-linux-musl",
                                         "aarch64-apple-darwin",      "x86_64-apple-darwin"};

std::mutex g_pins_mutex;
// While set, it replaces the build's pins as a whole, not field by field.
std::optional<Pins> g_test_pins;  // guarded by g_pins_mutex

// Lower case is required because the scripts compare digests as plain strings with the output of
// the host's tools. The check also matters for quoting: a digest is pasted into the script without
// quotes, which hex digits allow.
bool install_digest_ok(std::string_view d) {
    return d.size() == 64 && std::all_of(d.begin(), d.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A location the host's shell gets inside single quotes; no quote, blank or
// control character may be in it.
bool install_url_ok(std::string_view u) {
    return !u.empty() && std::all_of(u.begin(), u.end(), [](char c) {
        return static_cast<unsigned char>(c) > 0x20 && c != '\'' && c != '"' && c != '\\' && c != 0x7f;
    });
}

// The fragments below are joined as they are, so their braces are single; text that goes through
// fmt::format has to double them.
const std::string kCurl = "command -v curl >/dev/null 2>&1 || { echo \"@@fail curl is missing on this host.\"; exit 3; }\n";
// The trap removes the folder on each exit of the script, including the early ones after a
// failure.
const std::string kTmp = "tmp=$(mktemp -d); trap 'rm -rf \"$tmp\"' EXIT\n";
// Expects $url and $dst to be set. The size comes from a HEAD request: with redirects several
// header blocks arrive and awk keeps the last content-length, and n+0 prints 0 when there was
// none. curl then runs in the background so the loop can report the file's size every 0.4 s, and
// wait recovers curl's exit status.
const std::string kDownload =
    "total=$(curl -fsSIL \"$url\" 2>/dev/null | tr -d '\\r' | awk 'tolower($1)==\"content-length:\"{n=$2} END{print "
    "n+0}')\n"
    "curl -fsSL -o \"$dst\" \"$url\" & cpid=$!\n"
    "while kill -0 $cpid 2>/dev/null; do echo \"@@progress $( [ -f \"$dst\" ] && wc -c < \"$dst\" || echo 0) "
    "$total\"; sleep 0.4; done\n"
    "if ! wait $cpid; then echo \"@@fail The download failed: $url is not reachable from this host.\"; exit 4; fi\n"
    "echo \"@@progress $(wc -c < \"$dst\") $total\"\n";
// Prints "none" when the host has no tool for it. That never equals a digest, so a plain
// comparison fails too.
const std::string kSha =
    "sha() { if command -v sha256sum >/dev/null 2>&1; then sha256sum \"$1\" | cut -d' ' -f1; elif command -v shasum "
    ">/dev/null 2>&1; then shasum -a 256 \"$1\" | cut -d' ' -f1; elif command -v python3 >/dev/null 2>&1; then "
    "python3 -c 'import hashlib,sys;print(hashlib.sha256(open(sys.argv[1],\"rb\").read()).hexdigest())' \"$1\"; "
    "else echo none; fi; }\n";
// Used near the end of the three steps that install a program; an earlier failure exits before
// reaching it and leaves that file in place.
const std::string kNoPath = "rm -f \"$HOME/.local/share/cloud-remote/path.env\"\n";

// The host decides its own target, so the script carries a checksum for each target that has a
// valid one. The new binary is copied beside the old one and started once before it replaces it;
// until the final mv, a failure leaves the installed one where it was.
std::string install_corvex(const Pins& p) {
    std::string s = kCurl;
    s += "case \"$(uname -s)\" in Linux) os=linux;; Darwin) os=darwin;; *) echo \"@@fail Corvex has no build for "
         "$(uname -s).\"; exit 3;; esac\n";
    s += "case \"$(uname -m)\" in x86_64|amd64) arch=x86_64;; arm64|aarch64) arch=aarch64;; *) echo \"@@fail Corvex "
         "has no build for $(uname -m).\"; exit 3;; esac\n";
    // The gnu build is chosen for glibc 2.35 or newer, otherwise musl. A first line ending in 2.35
    // gives ma=2 and mi=35, so gnu; 2.31 gives musl, and so does an ldd line with no version at
    // its end.
    s += "if [ \"$os\" = linux ]; then libc=musl; v=$(ldd --version 2>&1 | head -1 | grep -oE '[0-9]+\\.[0-9]+$' || "
         "true); if [ -n \"$v\" ]; then ma=${v%%.*}; mi=${v#*.}; if [ \"$ma\" -gt 2 ] || { [ \"$ma\" -eq 2 ] && [ "
         "\"$mi\" -ge 35 ]; }; then libc=gnu; fi; fi; target=\"$arch-unknown-linux-$libc\"; else "
         "target=\"$arch-apple-darwin\"; fi\n";
    s += "sum=\ncase \"$target\" in\n";
    for (auto t : kTargets) {
        auto it = p.companion_digests.find(std::string(t));
        // A target without a usable digest gets no case arm. $sum then stays empty on such a host
        // and the script stops before the download.
        if (it != p.companion_digests.end() && install_digest_ok(it->second)) {
            s += fmt::format("  {}) sum={};;\n", t, it->second);
        }
    }
    s += "esac\n[ -n \"$sum\" ] || { echo \"@@fail No checksum is known for $target.\"; exit 3; }\n";
    s += kTmp;
    // The single quotes close around $target so that the host's shell expands it, while the pinned
    // base stays literal. The last part becomes, for example,
    // /v3.12.17/cor-vex-x86_64-unknown-linux-musl.tar.gz.
    s += fmt::format("url='{}/v{}/cor-vex-'\"$target\"'.tar.gz'; dst=\"$tmp/l.tgz\"\n", p.companion_base,
                     kCompanionVersion);
    s += fmt::format("echo \"@@step Downloading Corvex {} for $target\"\n", kCompanionVersion);
    s += kDownload + kSha;
    // The "none" case is tested first, so a host without a SHA-256 tool gets its own message
    // instead of a mismatch. The nested ${sum...} expression cuts the digest to its first 12
    // characters for display. The temporary name lies in the target folder, which keeps the final
    // mv a rename within one file system.
    s += "got=$(sha \"$dst\")\n"
         "[ \"$got\" != none ] || { echo \"@@fail No SHA-256 tool on this host (sha256sum, shasum or python3); nothing "
         "was installed.\"; exit 5; }\n"
         "[ \"$got\" = \"$sum\" ] || { echo \"@@fail The checksum does not match (expected $sum, got $got). Nothing was "
         "installed.\"; exit 5; }\n"
         "echo \"@@step Checksum verified \u00b7 ${sum%\"${sum#????????????}\"}\u2026\"\n"
         "tar -xzf \"$dst\" -C \"$tmp\" || { echo \"@@fail The archive could not be unpacked.\"; exit 6; }\n"
         "mkdir -p \"$HOME/.local/bin\"\n"
         "new=\"$HOME/.local/bin/.cor-vex.new.$$\"\n"
         "install -m755 \"$tmp/cor-vex\" \"$new\" || { rm -f \"$new\"; echo \"@@fail ~/.local/bin is not writable on "
         "this host; nothing was installed.\"; exit 7; }\n"
         "\"$new\" --version >/dev/null 2>&1 || { rm -f \"$new\"; echo \"@@fail The new Corvex does not start on this "
         "host; the one there stays.\"; exit 6; }\n"
         "command -v cor-vex >/dev/null 2>&1 && cor-vex stop >/dev/null 2>&1 || true\n"
         "mv -f \"$new\" \"$HOME/.local/bin/cor-vex\"\n";
    s += kNoPath;
    s += "echo \"@@step Installed in ~/.local/bin\"\n"
         "echo \"@@version $(\"$HOME/.local/bin/cor-vex\" --version 2>/dev/null | head -1)\"\n";
    return s;
}

std::string install_node(const Pins& p) {
    std::string s = kCurl + kTmp;
    // A host that already has nvm skips the download and its check and goes straight to installing
    // Node.
    s += "if [ ! -s \"$HOME/.nvm/nvm.sh\" ]; then\n";
    s += fmt::format("url='{}'; dst=\"$tmp/nvm.sh\"\necho \"@@step Downloading nvm {}\"\n", p.nvm_url, kNvmVersion);
    s += kDownload + kSha;
    s += fmt::format(
        "[ \"$(sha \"$dst\")\" = {} ] || {{ echo \"@@fail The nvm installer's checksum does not match. Nothing was "
        "installed.\"; exit 5; }}\n",
        p.nvm_sha256);
    // The script itself arrives on the shell's standard input (bash -s). Without "< /dev/null" a
    // child that reads its input would swallow the commands still to come.
    s += "echo \"@@step Checksum verified\"\n"
         "bash \"$dst\" < /dev/null || { echo \"@@fail nvm could not be installed.\"; exit 6; }\nfi\n";
    // nvm is a shell function, not a program, so it has to be sourced into this shell before it
    // can be called.
    s += "export NVM_DIR=\"$HOME/.nvm\"; . \"$NVM_DIR/nvm.sh\"\n"
         "echo \"@@step Installing Node LTS\"\n"
         "nvm install --lts --no-progress < /dev/null || { echo \"@@fail Node could not be installed.\"; exit 6; }\n"
         "nvm alias default 'lts/*' >/dev/null\n";
    s += kNoPath;
    s += "echo \"@@version $(node --version)\"\n";
    return s;
}

// The vendor's installer is checked against the pinned digest before bash
// runs it; the step as first written ran it unchecked.
std::string install_claude(const Pins& p) {
    // Only for display: the step line shows the location without its scheme, and the failure
    // message only the part before the first slash.
    std::string host = p.claude_url;
    if (auto scheme = host.find("://"); scheme != std::string::npos) host = host.substr(scheme + 3);
    std::string s = kCurl + kTmp;
    s += fmt::format("echo \"@@step Fetching the official installer ({})\"\n", host);
    s += fmt::format("curl -fsSL -o \"$tmp/i.sh\" '{}' || {{ echo \"@@fail {} is not reachable from this host.\"; "
                     "exit 4; }}\n",
                     p.claude_url, host.substr(0, host.find('/')));
    s += kSha;
    s += fmt::format(
        "got=$(sha \"$tmp/i.sh\"); [ \"$got\" = {} ] || {{ echo \"@@fail The Claude Code installer's checksum does "
        "not match (got $got). Nothing was run.\"; exit 5; }}\n",
        p.claude_sha256);
    s += "echo \"@@step Installing Claude Code into ~/.local/bin\"\n"
         "bash \"$tmp/i.sh\" < /dev/null || { echo \"@@fail The Claude Code installer stopped.\"; exit 6; }\n";
    s += kNoPath;
    // The folder is put on PATH for this script, since the login setup of the host may not have it
    // yet. An empty version counts as failure even though the installer returned success.
    s += "export PATH=\"$HOME/.local/bin:$PATH\"\n"
         "v=$(claude --version 2>/dev/null | head -1)\n"
         "[ -n \"$v\" ] || { echo \"@@fail The installer ran, but claude does not start.\"; exit 6; }\n"
         "echo \"@@version $v\"\n";
    return s;
}

// A problem in onboarding gives a warning and the step goes on to the doctor, whose output is
// saved to a file because it is both printed and searched for its summary. The final rm sets the
// exit status, so the doctor's own status does not fail the step.
std::string install_onboard() {
    return "command -v cor-vex >/dev/null 2>&1 || { echo \"@@fail Corvex is not installed yet.\"; exit 3; }\n"
           "echo \"@@step cor-vex onboard (no shell aliases: the app starts Claude itself)\"\n"
           "cor-vex onboard --no-agent-aliases < /dev/null || echo \"@@warn Onboarding reported a problem.\"\n"
           "echo \"@@step cor-vex doctor\"\n"
           "t=$(mktemp); cor-vex doctor < /dev/null > \"$t\" 2>&1; cat \"$t\"\n"
           "echo \"@@doctor $(grep -E 'Summary:' \"$t\" | tail -1 | sed 's/.*Summary: *//')\"; rm -f \"$t\"\n";
}

// A failed ssh-keygen is reported: no key, no success.
std::string install_git_key() {
    return "mkdir -p \"$HOME/.ssh\"; chmod 700 \"$HOME/.ssh\"\n"
           "k=\"$HOME/.ssh/id_ed25519\"\n"
           "if [ -f \"$k\" ] && ! ssh-keygen -y -P '' -f \"$k\" >/dev/null 2>&1; then k=\"$HOME/.ssh/id_ed25519_corvex\"; "
           "grep -q \"$(basename \"$k\")\" \"$HOME/.ssh/config\" 2>/dev/null || echo \"@@needs_config yes\"; fi\n"
           "if [ ! -f \"$k\" ]; then ssh-keygen -q -t ed25519 -N '' -C \"$(id -un)@$(hostname) (Corvex)\" -f \"$k\" < "
           "/dev/null && echo \"@@made yes\"; fi\n"
           "if [ ! -f \"$k\" ] || [ ! -f \"$k.pub\" ]; then echo \"@@fail The git key could not be made on this "
           "host.\"; exit 6; fi\n"
           "echo \"@@path $k\"\n"
           "echo \"@@pub $(cat \"$k.pub\")\"\n"
           "echo \"@@fp $(ssh-keygen -lf \"$k.pub\" | awk '{print $2}')\"\n";
}

// One row per step: its name, the time after which stream kills it, and the sentence shown on
// success. A new step needs a row here and a branch in install_script.
struct StepRow {
    std::string_view what;
    std::chrono::seconds limit;
    std::string_view say;
};
constexpr StepRow kSteps[] = {{"corvex", 600s, "Corvex is installed."},
                              {"node", 900s, "Node is installed."},
                              {"claude", 1200s, "Claude Code is installed."},
                              {"onboard", 300s, "Corvex is set up on the host."},
                              {"git_key", 60s, "The host has its git key."}};

std::string install_not_pinned(std::string_view what) {
    return fmt::format("This build has no pinned download for the {} step, so it was not run.", what);
}

}  // namespace

Pins pins() {
    {
        std::lock_guard lock(g_pins_mutex);
        if (g_test_pins) return *g_test_pins;
    }
    // Any other scheme becomes an empty string, which install_url_ok refuses, so the step is
    // reported as not pinned.
    auto https = [](std::string v) { return v.starts_with("https://") ? v : std::string(); };
    Pins p;
    p.companion_base = https(CORVEX_PIN_COMPANION_BASE);
    std::string_view digests = CORVEX_PIN_COMPANION_DIGESTS;  // "target=hex;target=hex"
    // Takes one item per turn: "a=1;b=2" gives a=1, then b=2. A last item needs no semicolon, an
    // item without "=" is skipped, and a repeated target keeps its last digest.
    while (!digests.empty()) {
        auto semi = digests.find(';');
        auto item = digests.substr(0, semi);
        digests = semi == std::string_view::npos ? std::string_view() : digests.substr(semi + 1);
        if (auto eq = item.find('='); eq != std::string_view::npos) {
            p.companion_digests[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
        }
    }
    p.nvm_url = https(CORVEX_PIN_NVM_URL);
    p.nvm_sha256 = CORVEX_PIN_NVM_SHA256;
    p.claude_url = https(CORVEX_PIN_CLAUDE_URL);
    p.claude_sha256 = CORVEX_PIN_CLAUDE_SHA256;
    return p;
}

std::expected<std::string, std::string> install_script(std::string_view what, const Pins& p) {
    if (what == "corvex") {
        // Only the location is checked here. Which digest is needed depends on the host's target,
        // so that test is part of the script.
        if (!install_url_ok(p.companion_base)) return std::unexpected(install_not_pinned(what));
        return install_corvex(p);
    }
    if (what == "node") {
        // Both pins must be usable, since the script has just one file to fetch and its digest is
        // known beforehand.
        if (!install_url_ok(p.nvm_url) || !install_digest_ok(p.nvm_sha256)) {
            return std::unexpected(install_not_pinned(what));
        }
        return install_node(p);
    }
    if (what == "claude") {
        if (!install_url_ok(p.claude_url) || !install_digest_ok(p.claude_sha256)) {
            return std::unexpected(install_not_pinned(what));
        }
        return install_claude(p);
    }
    if (what == "onboard") return install_onboard();
    if (what == "git_key") return install_git_key();
    return std::unexpected(std::string("unknown step"));
}

std::expected<Done, std::string> install(command::Host* host, const std::string& alias, const std::string& job,
                                         std::string_view what) {
    const StepRow* row = nullptr;
    for (const auto& r : kSteps) {
        if (r.what == what) row = &r;
    }
    // An unknown step ends here, before any script is built or connection opened.
    if (!row) return std::unexpected(std::string("unknown step"));
    auto script = install_script(what, pins());
    if (!script) return std::unexpected(script.error());
    // Blocks until the job ends, is cancelled or passes its limit. An error here means there is no
    // outcome to judge; a script that ran and failed comes back as output and is worded by done.
    auto out = stream(host, alias, job, *script, row->limit);
    if (!out) return std::unexpected(out.error());
    return done(*out, row->say);
}

namespace testing {

void set_pins(std::optional<Pins> p) {
    std::lock_guard lock(g_pins_mutex);
    g_test_pins = std::move(p);
}

}  // namespace testing

}  // namespace corvex::remote_setup
