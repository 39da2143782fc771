/*
 * Turns an alias, host, user, port and optional key into a Host block for ssh's config and adds it
 * at the end of the file. ssh keeps the first value it finds for most options, so a block at the
 * end loses to an earlier Host * or Match that sets the same ones, and its text alone cannot show
 * that the alias works. The write therefore keeps a fixed order: validate, refuse a known alias,
 * lock, read, append, ask ssh what the alias resolves to, and undo when the answer differs.
 */
#include "remote_setup/alias_block.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/nofollow.hpp"
#include "platform/off_main.hpp"
#include "remote/runner.hpp"
#include "remote/ssh_config.hpp"
#include "remote_setup/files.hpp"
#include "remote_setup/target.hpp"

namespace corvex::remote_setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string alias_tilde(std::string_view key) {
    const std::string h = home().string();
    std::string out(key);
    // An empty home must leave here: an empty needle matches at every position, so the loop would
    // insert "~" without end. With the home /home/ann, /home/ann/.ssh/work becomes ~/.ssh/work.
    if (h.empty()) return out;
    for (std::size_t at = out.find(h); at != std::string::npos; at = out.find(h, at + 1)) out.replace(at, h.size(), "~");
    return out;
}

}  // namespace

std::expected<std::string, std::string> alias_lines(std::string_view alias, std::string_view host,
                                                    std::string_view user, std::uint16_t port,
                                                    const std::optional<std::string>& key) {
    // The set leaves out white space and the pattern characters "*", "?" and "!", which would make
    // the Host line match other names. A leading "-" would look like an option on a command line.
    const bool alias_good = !alias.empty() && alias.size() <= 128 && alias.front() != '-' &&
                            std::all_of(alias.begin(), alias.end(), [](char c) {
                                return text::is_ascii_alnum(c) || c == '.' || c == '-' || c == '_';
                            });
    if (!alias_good) return std::unexpected(std::string("The alias may hold letters, digits, dots, dashes and underscores."));
    if (!host_ok(host) || !user_ok(user) || port == 0) return std::unexpected(std::string("Host, user or port is not usable."));
    std::string key_line;
    if (key && !key->empty()) {
        key_line = alias_tilde(*key);
        std::size_t pos = 0;
        // The path goes into the config without quotes, so white space would split it and a line
        // break would start a new directive. Bytes that do not decode are refused too.
        while (pos < key_line.size()) {
            auto c = utf8::next(key_line, pos);
            if (!c || utf8::is_space(*c) || utf8::is_control(*c)) return std::unexpected(std::string("The key path has spaces."));
        }
    }
    std::string b = "# Added by Corvex\nHost " + std::string(alias) + "\n    HostName " + std::string(host) +
                    "\n    User " + std::string(user) + "\n";
    // 22 is ssh's default and is left out. If an earlier Host * sets Port 2200, the alias then
    // resolves to 2200 and the comparison in alias_write catches it.
    if (port != 22) b += "    Port " + std::to_string(port) + "\n";
    // IdentitiesOnly keeps ssh from also offering unrelated keys of the agent, which could use up
    // the server's login attempts.
    if (!key_line.empty()) b += "    IdentityFile " + key_line + "\n    IdentitiesOnly yes\n";
    b += "    ServerAliveInterval 15\n";
    return b;
}

std::expected<std::string, std::string> alias_write(std::string_view alias, std::string_view host,
                                                    std::string_view user, std::uint16_t port,
                                                    const std::optional<std::string>& key) {
    auto block = alias_lines(alias, host, user, port, key);
    if (!block) return std::unexpected(block.error());
    for (const auto& a : remote::ssh_config_aliases()) {
        if (a == alias) return std::unexpected("\u201c" + std::string(alias) + "\u201d is already an alias in ~/.ssh/config.");
    }
    const fs::path ssh = home() / ".ssh";
    if (auto made = nofollow::make_folders(ssh, 0700); !made) return std::unexpected(made.error().message);
    const fs::path file = real_file(ssh / "config");
    auto held = lock_file(file);
    struct stat st{};
    // Noted before the write, since it decides the undo: an existing file gets its old text back,
    // a new one is removed.
    const bool existed = ::lstat(file.c_str(), &st) == 0;
    auto old = read_text(file);
    if (!old) return std::unexpected(old.error());
    const std::string old_text = old->value_or("");
    std::string sep;
    // Leaves one blank line before the block: "Host a\n" gets one line break, "Host a" gets two,
    // and an empty file gets none.
    if (!old_text.empty() && !old_text.ends_with("\n\n")) sep = old_text.ends_with('\n') ? "\n" : "\n\n";
    auto written = write_atomic(file, old_text + sep + *block, existed);
    if (!written) return std::unexpected(written.error());

    // -G prints the options ssh would use for the alias and exits without connecting.
    process::Command c(remote::ssh_path(), {"-G", "--", std::string(alias)});
    auto out = off_main::output_within(std::move(c), 10s, {.out_limit = 1u << 20, .input = std::nullopt});
    // A failed run or more than 1 MiB of output is parsed as empty text, so the comparison below
    // has to turn it down.
    const Resolved r = parse_g(out && !out->out_too_large ? utf8::lossy(out->out) : std::string());
    std::string mismatch;
    if (text::lower_ascii(r.hostname) != text::lower_ascii(host)) {
        mismatch = "HostName comes out as " + r.hostname + " (not " + std::string(host) + ")";
    } else if (r.user != user) {
        mismatch = "User comes out as " + r.user + " (not " + std::string(user) + ")";
    } else if (r.port != port) {
        mismatch = "Port comes out as " + std::to_string(r.port) + " (not " + std::to_string(port) + ")";
    } else if (key && !key->empty() &&
               std::find(r.identity_files.begin(), r.identity_files.end(), expand(*key)) == r.identity_files.end()) {
        // Being among the identity files is enough, because ssh collects IdentityFile lines from
        // every matching block instead of keeping the first.
        mismatch = "the key " + *key + " is not used";
    }
    if (mismatch.empty()) return std::string(alias);
    bool undone;
    if (existed) {
        undone = write_atomic(file, old_text, false).has_value();
    } else {
        undone = ::unlink(file.c_str()) == 0;
    }
    std::string note = undone ? "~/.ssh/config is as it was"
                              : (*written ? "put " + (*written)->string() + " back by hand" : "remove the new lines by hand");
    return std::unexpected("An earlier Host * or Match in ~/.ssh/config overrides the new alias: " + mismatch +
                           ". Nothing was kept (" + note +
                           "). Put the lines at the top of the file yourself, or connect with user@host.");
}

}  // namespace corvex::remote_setup
