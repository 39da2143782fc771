/*
 * Finds or generates the person's SSH key under ~/.ssh and hands its public half to the front end.
 * create_key settles which file to use, runs ssh-keygen when that file is missing, and ends in
 * public_key, which reads the .pub file and asks ssh-keygen for the fingerprint. g_create_mutex is
 * held for the whole of create_key; public_key takes no lock, so create_key can call it while
 * holding its own.
 */
#include "remote_setup/local_key.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "base/state_file.hpp"
#include "base/utf8.hpp"
#include "platform/nofollow.hpp"
#include "platform/off_main.hpp"
#include "remote/runner.hpp"
#include "remote_setup/target.hpp"

namespace corvex::remote_setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::mutex g_create_mutex;

// lstat does not follow links, so a dangling link counts as existing and its name is not taken as
// free.
bool localkey_exists(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

// `ssh-keygen -l` prints the key size before the fingerprint, so "256 SHA256:abc me@box (ED25519)"
// gives "SHA256:abc". Text with fewer than two words gives an empty string.
std::string localkey_second_word(std::string_view text) {
    std::size_t i = 0;
    for (int word = 0; word < 2; ++word) {
        while (i < text.size() && utf8::is_space(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t start = i;
        while (i < text.size() && !utf8::is_space(static_cast<unsigned char>(text[i]))) ++i;
        if (word == 1 && i > start) return std::string(text.substr(start, i - start));
    }
    return {};
}

// Whole components: ~/.sshx is not inside ~/.ssh.
bool localkey_inside(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;
        if (i == inner.end() || *i != *o) return false;
    }
    // False when both are the same folder: ~/.ssh itself is not a key.
    return i != inner.end();
}

}  // namespace

Json PubKey::to_json() const {
    Json j = Json::object();
    j["path"] = path;
    j["public"] = public_key;
    j["fingerprint"] = fingerprint;
    j["made"] = made;
    return j;
}

std::expected<PubKey, std::string> public_key(std::string_view given) {
    const std::string expanded = expand(given);
    const fs::path ssh = home() / ".ssh";
    // The comparison goes by text and resolves nothing, so ".." is refused first; ~/.ssh/../x
    // would otherwise count as inside.
    if (expanded.find("..") != std::string::npos || !localkey_inside(fs::path(expanded), ssh)) {
        return std::unexpected(std::string("Only keys in ~/.ssh."));
    }
    std::string base = expanded;
    while (base.ends_with(".pub")) base.resize(base.size() - 4);
    const std::string pub = base + ".pub";
    auto text = state_file::read_file(pub, 1u << 20);
    if (!text || !*text || !utf8::valid(**text)) return std::unexpected(pub + " is not there.");
    PubKey k;
    k.path = base;
    k.public_key = std::string(utf8::trim(**text));
    process::Command c(remote::openssh_path("ssh-keygen"), {"-lf", pub});
    // The fingerprint is an extra: after a timeout, a failed start or oversized output it stays
    // empty and the key is still returned.
    if (auto out = off_main::output_within(std::move(c), 10s, {.out_limit = 1u << 16, .input = std::nullopt});
        out && !out->out_too_large) {
        k.fingerprint = localkey_second_word(utf8::lossy(out->out));
    }
    return k;
}

std::expected<PubKey, std::string> create_key() {
    // Two calls at once would otherwise both find no key and both generate.
    std::lock_guard hold(g_create_mutex);
    const fs::path ssh = home() / ".ssh";
    if (auto made = nofollow::make_folders(ssh, 0700); !made) return std::unexpected(made.error().message);
    // With id_ed25519 present the second name is used, and if that exists too the next line
    // returns it with `made` still false.
    const fs::path file = localkey_exists(ssh / "id_ed25519") ? ssh / "id_ed25519_corvex" : ssh / "id_ed25519";
    if (localkey_exists(file)) return public_key(file.string());
    std::string user = "me";
    if (const char* u = std::getenv("USER"); u && *u && utf8::valid(u)) user = u;
    std::string host;
    if (auto out = off_main::output_within(process::Command("/bin/hostname", {"-s"}), 10s); out) {
        host = std::string(utf8::trim(utf8::lossy(out->out)));
    }
    process::Command c(remote::openssh_path("ssh-keygen"),
                       {"-q", "-t", "ed25519", "-N", "", "-C", user + "@" + host + " (Corvex)", "-f", file.string()});
    auto out = off_main::output_within(std::move(c), 10s);
    if (!out) {
        // A timeout is told apart from a failed start only by how the message begins, so this
        // prefix depends on the wording of off_main.
        if (out.error().message.starts_with("timed out after")) {
            return std::unexpected("The key could not be made (" + out.error().message + ")");
        }
        return std::unexpected(remote::explain_spawn("ssh-keygen", out.error()));
    }
    if (!out->status.success()) {
        return std::unexpected("The key could not be made (" + std::string(utf8::trim(utf8::lossy(out->err))) + ")");
    }
    auto k = public_key(file.string());
    if (k) k->made = true;
    return k;
}

}  // namespace corvex::remote_setup
