/*
 * Obtains a host's SSH keys, fingerprints them and stores the one that was confirmed. scan_host
 * runs ssh-keyscan, passes each key line to ssh-keygen, and keeps the raw lines beside their
 * fingerprints in g_scans, a map in memory under one mutex. trust_host needs that earlier scan: it
 * looks up the same "local:" key, picks the line by fingerprint and hands it to append_line, which
 * rewrites known_hosts under a lock. The text that reaches the file is thus the scanned line,
 * while the caller supplies only a fingerprint to choose it by.
 */
#include "remote_setup/host_keys.hpp"

#include <map>
#include <mutex>

#include <sys/stat.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/off_main.hpp"
#include "platform/nofollow.hpp"
#include "remote/runner.hpp"
#include "remote_setup/files.hpp"
#include "remote_setup/target.hpp"

namespace corvex::remote_setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Forge {
    std::string_view host;
    std::string_view fingerprint;
    std::string_view label;
};
constexpr Forge kForges[] = {
    {"github.com", "SHA256:+DiY3wvvV6TuJJhbpZisF/zLDA0zPMSvHdkr4UvCOqU", "GitHub"},
    {"gitlab.com", "SHA256:eUXGGm1YGsMAS7vkcx6JOJdOGHPem5gQp4taiCfCLB8", "GitLab.com"},
};

std::mutex g_scans_mutex;
std::map<std::string, std::vector<ScannedKey>> g_scans;  // guarded by g_scans_mutex

// Splits on blanks and tabs; a run of them yields no empty word. The words are views into the
// line, so its storage must outlive them.
std::vector<std::string_view> keys_words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

}  // namespace

Json HostKey::to_json() const {
    Json j = Json::object();
    j["kind"] = kind;
    j["fingerprint"] = fingerprint;
    j["known_as"] = known_as ? Json(*known_as) : Json(nullptr);
    return j;
}

// Needs both the host and the fingerprint to match the same row, so a known fingerprint shown by
// an unrelated host gets no label.
std::optional<std::string> known_as(std::string_view host, std::string_view fingerprint) {
    // A SHA-256 fingerprint is the 7 characters of "SHA256:" plus 43 of unpadded base64, 50 in
    // all.
    if (fingerprint.size() != 50) return std::nullopt;
    for (const auto& f : kForges) {
        if (fingerprint != f.fingerprint) continue;
        // A subdomain counts only at a dot: in ssh.github.com the character at 14 - 10 - 1 = 3 is
        // the dot, while notgithub.com has a "t" at index 2 and fails.
        if (host == f.host || (host.size() > f.host.size() && host.ends_with(f.host) &&
                               host[host.size() - f.host.size() - 1] == '.')) {
            return std::string(f.label);
        }
    }
    return std::nullopt;
}

std::expected<std::string, std::string> confirmed_line(const std::vector<ScannedKey>& pairs,
                                                       std::string_view fingerprint) {
    const std::string* found = nullptr;
    int n = 0;
    // The loop runs to the end instead of stopping at the first match, because a second match must
    // turn the answer into an error.
    for (const auto& [line, key] : pairs) {
        if (key.fingerprint == fingerprint) {
            found = &line;
            ++n;
        }
    }
    if (n == 0) return std::unexpected(std::string("That fingerprint is not the one scanned. Scan again."));
    if (n > 1) return std::unexpected(std::string("The scan named that key twice; nothing was written."));
    return *found;
}

// For "256 SHA256:abc name (ED25519)" the second word is the fingerprint and the last, stripped of
// its brackets, the kind: ("ED25519", "SHA256:abc"). The comment between them may hold blanks,
// which is why the kind is taken from the end.
std::optional<std::pair<std::string, std::string>> keygen_line(std::string_view output) {
    std::optional<std::pair<std::string, std::string>> found;
    int n = 0;
    for (auto line : text::lines(output)) {
        auto w = keys_words(line);
        if (w.size() < 2 || !w[1].starts_with("SHA256:")) continue;
        std::string_view kind = w.back();
        while (!kind.empty() && (kind.front() == '(' || kind.front() == ')')) kind.remove_prefix(1);
        while (!kind.empty() && (kind.back() == '(' || kind.back() == ')')) kind.remove_suffix(1);
        found = std::pair{std::string(kind), std::string(w[1])};
        ++n;
    }
    if (n != 1) return std::nullopt;
    return found;
}

// A new scan replaces the earlier one under that key, so a fingerprint from the older scan may no
// longer be found.
void remember_scan(const std::string& key, std::vector<ScannedKey> pairs) {
    std::lock_guard lock(g_scans_mutex);
    g_scans[key] = std::move(pairs);
}

std::optional<std::vector<ScannedKey>> scanned(const std::string& key) {
    std::lock_guard lock(g_scans_mutex);
    auto it = g_scans.find(key);
    if (it == g_scans.end()) return std::nullopt;
    // Returned as a copy, so the caller can go on using it after the lock is released and the
    // entry replaced.
    return it->second;
}

void forget_scan(const std::string& key) {
    std::lock_guard lock(g_scans_mutex);
    g_scans.erase(key);
}

std::expected<std::vector<HostKey>, std::string> scan_host(std::string_view typed) {
    auto target = parse_target(typed);
    if (!target) return std::unexpected(target.error());
    const Resolved r = resolve(*target);
    if (!host_ok(r.hostname)) return std::unexpected(std::string("The host name is not usable."));
    // The "--" ends the options, so the host name is read as an operand. The 15 s limit bounds the
    // whole run; "-T 8" is ssh-keyscan's own timeout.
    process::Command scan(remote::openssh_path("ssh-keyscan"),
                          {"-T", "8", "-p", std::to_string(r.port), "-t", "ed25519,ecdsa,rsa", "--", r.hostname});
    auto out = off_main::output_within(std::move(scan), 15s, {.out_limit = 1u << 20, .input = std::nullopt});
    if (!out) {
        if (out.error().message.starts_with("timed out after")) {
            return std::unexpected(target->host + " did not show its host key.");
        }
        return std::unexpected(remote::explain_spawn("ssh-keyscan", out.error()));
    }
    std::vector<ScannedKey> pairs;
    const std::string text = utf8::lossy(out->out);
    for (auto line : text::lines(text)) {
        auto trimmed = utf8::trim(line);
        if (trimmed.empty() || line.starts_with('#')) continue;
        // One ssh-keygen per line ties each fingerprint to the exact line it came from. A line
        // that can't be fingerprinted is skipped, and the scan fails only if none is left.
        process::Command keygen(remote::openssh_path("ssh-keygen"), {"-lf", "-"});
        auto fp = off_main::output_within(std::move(keygen), 10s,
                                          {.out_limit = 1u << 16, .input = std::string(line) + "\n"});
        if (!fp || fp->out_too_large) continue;
        auto parsed = keygen_line(utf8::lossy(fp->out));
        if (!parsed) continue;
        pairs.emplace_back(std::string(line), HostKey{.kind = parsed->first, .fingerprint = parsed->second,
                                                      .known_as = known_as(r.hostname, parsed->second)});
    }
    if (pairs.empty()) return std::unexpected(target->host + " did not show its host key.");
    std::vector<HostKey> keys;
    // The keys are copied out before the pairs are moved into the memory below.
    for (const auto& p : pairs) keys.push_back(p.second);
    remember_scan("local:" + target->dest, std::move(pairs));
    return keys;
}

std::optional<std::string> append_line(const fs::path& file, std::string_view line) {
    const fs::path real = real_file(file);
    // Taken before the file is read and held until return, so other holders of this lock can't
    // write between the read and the replacement.
    auto held = lock_file(real);
    struct stat st{};
    const bool existed = ::stat(real.c_str(), &st) == 0;
    auto old = read_text(real);
    if (!old) return old.error();
    // A missing file reads as no text, and the new line then becomes its whole content.
    std::string text = old->value_or("");
    if (!text.empty() && text.back() != '\n') text += '\n';
    text.append(line).append("\n");
    auto written = write_atomic(real, text, existed);
    if (!written) return written.error();
    return std::nullopt;
}

std::optional<std::string> trust_host(std::string_view typed, std::string_view fingerprint) {
    auto target = parse_target(typed);
    if (!target) return target.error();
    const std::string key = "local:" + target->dest;
    auto pairs = scanned(key);
    if (!pairs) return std::string("Scan the host key first.");
    auto line = confirmed_line(*pairs, fingerprint);
    if (!line) return line.error();
    const fs::path ssh = home() / ".ssh";
    if (auto made = nofollow::make_folders(ssh, 0700); !made) return made.error().message;
    if (auto err = append_line(ssh / "known_hosts", *line)) return err;
    // Forgotten only after the write succeeded; after a failed write the person can confirm again
    // without a new scan.
    forget_scan(key);
    return std::nullopt;
}

}  // namespace corvex::remote_setup
