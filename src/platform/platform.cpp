/*
 * Finds the user's folders, the programs and shells on this computer, and builds the command lines
 * that run in them. Program searches turn a name into candidate file names and test each one in
 * folder order. A shell is sorted into a kind by its file name alone, and that kind then decides
 * the quoting, the arguments and the form of the agent line. Environment text that is not valid
 * UTF-8 counts as unset. Nothing is remembered between calls except the Python interpreter that
 * python3 found.
 */
#include "platform/platform.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fd_io.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "base/win_util.hpp"
#include "platform/off_main.hpp"

namespace corvex::platform {
namespace {

using text::is_ascii_alnum;
using text::lower_ascii;
using text::trim_ascii;


// The text after the last slash or backslash.
std::string_view file_name_of(std::string_view path) {
    // Both separators count on every platform, so "C:\bin\bash.exe" gives "bash.exe". The result
    // is a view into `path` and must not outlive it.
    auto cut = path.find_last_of("/\\");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// The current user's password-database entry fields we use.
struct PasswdEntry {
    std::string home;
    std::string shell;
};

std::optional<PasswdEntry> passwd_entry() {
    long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when it knows no size, hence the fixed fallback. The size is only a hint:
    // the loop doubles the buffer on ERANGE until it has reached 1 MiB, and after that ERANGE
    // counts as a failure.
    std::vector<char> buf(size_hint > 0 ? static_cast<size_t>(size_hint) : 16384);
    for (;;) {
        passwd pw{};
        passwd* found = nullptr;
        int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1U << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || !found) return std::nullopt;
        // The fields of `pw` point into `buf`, so they are copied into strings before the buffer
        // goes.
        return PasswdEntry{pw.pw_dir ? pw.pw_dir : "", pw.pw_shell ? pw.pw_shell : ""};
    }
}

// A variable that is present by the folder rules: set, valid, not empty.
std::optional<std::string> non_empty(const EnvLookup& lookup, std::string_view name) {
    auto v = lookup(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

std::vector<std::string> extension_list(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(';', start);
        auto piece = lower_ascii(trim_ascii(text.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                                       : end - start)));
        // Pieces without a leading dot, and a lone ".", are dropped: ".EXE; ;.;.Cmd" gives ".exe"
        // and ".cmd". exe_candidates compares against a lowered name, so the lower case here
        // matters.
        if (piece.size() >= 2 && piece.front() == '.') out.push_back(std::move(piece));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

std::string posix_quote(std::string_view arg) {
    std::string out = "'";
    for (char c : arg) {
        // Nothing can be escaped inside single quotes, so a quote closes the string, adds an
        // escaped quote and opens it again: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''"; else out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

// Quotes one argument by the rules Windows programs use to split their command line. Backslashes
// are special there only before a double quote, so they are counted and written out once the next
// character is known.
std::string windows_arg_quote(std::string_view arg) {
    if (arg.empty()) return "\"\"";
    if (arg.find_first_of(" \t\n\v\r\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
        } else if (c == '"') {
            // The waiting backslashes are doubled and one more escapes the quote itself: a"b
            // becomes "a\"b", and a backslash already before the quote makes that three.
            out.append(backslashes * 2 + 1, '\\');
            out.push_back('"');
            backslashes = 0;
        } else {
            out.append(backslashes, '\\');
            out.push_back(c);
            backslashes = 0;
        }
    }
    // Backslashes at the end stand before the closing quote, so they are doubled too. Without
    // this, "C:\my dir\" would read its last quote as part of the argument.
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

std::string base64(std::string_view bytes) {
    // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
    // writes after them. Three bytes need 5 places, and the resize below cuts the result back to
    // 4.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                              reinterpret_cast<const unsigned char*>(bytes.data()),
                              static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Steps 1 to 3 of the POSIX agent line: the prefix assignments.
std::string posix_prefix(const AgentLaunch& launch) {
    std::string line;
    for (const auto& [name, value] : launch.assign) line += name + "=" + posix_quote(value) + " ";
    for (const auto& [to, from] : launch.moved) line += to + "=\"$" + from + "\" ";
    // The sources are emptied only after all the copies: the shell works from left to right, so
    // emptying one earlier would make its copy empty. With B moved from C the text is B="$C" C=
    // and a space.
    for (const auto& [to, from] : launch.moved) line += from + "= ";
    return line;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Environment and folders

std::optional<std::string> env_text(std::string_view name) {
    // getenv needs a NUL at the end, which a string_view does not promise, so the name is copied
    // first.
    const char* v = ::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    std::string value(v);
    if (!utf8::valid(value)) return std::nullopt;
    return value;
}

EnvLookup process_env() {
    return [](std::string_view name) { return env_text(name); };
}

std::optional<std::string> home_from(const EnvLookup& lookup) {
    auto home = non_empty(lookup, "HOME");
    if (home && home->front() == '/') return home;
    return std::nullopt;
}

// A HOME that is unset, empty, relative or not UTF-8 is passed over for the password database. The
// path from there is checked only for being absolute, which is why home_var tests its UTF-8 before
// handing it out as text.
std::optional<fs::path> home_var_os() {
    if (auto h = home_from(process_env())) return fs::path(*h);
    if (auto pw = passwd_entry(); pw && !pw->home.empty() && pw->home.front() == '/')
        return fs::path(pw->home);
    return std::nullopt;
}

Result<std::string> home_var() {
    auto h = home_var_os();
    if (!h || !utf8::valid(h->native())) return fail("environment variable not found");
    return h->string();
}

fs::path home() {
    // Callers always get an absolute path, the root folder when no home is known.
    return home_var_os().value_or(fs::path("/"));
}

std::optional<fs::path> running_executable() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe;
}

fs::path app_data_dir() {
    const fs::path base_home = home();
    // A relative XDG_DATA_HOME is ignored, as the XDG rules ask, so the data folder does not
    // depend on the directory the app was started from.
    if (auto xdg = env_text("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
        return fs::path(*xdg) / kAppId;
    return base_home / ".local" / "share" / kAppId;
}

// Creates the data folder, or takes the one that is there, and leaves it with mode 0700. Calling
// it again is harmless, since an existing folder goes through the same checks.
Result<fs::path> ensure_data_dir() {
    const fs::path dir = app_data_dir();
    // The error number is passed in, so it is read before the formatting in here can change errno.
    auto sentence = [&](int err) {
        return Error::sys(with_os_text(fmt::format("Could not create the data folder {}.", dir.string()), err), err,
                          dir.string());
    };
    std::error_code ec;
    if (dir.has_parent_path()) {
        // Missing parents are private too, as the XDG rules ask.
        std::vector<fs::path> missing;
        // Walks up from the parent to the first folder that exists, so the deepest missing one
        // comes first in the list. The root is its own parent, and the break there keeps the loop
        // from running forever.
        for (fs::path p = dir.parent_path(); !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
            missing.push_back(p);
            if (p == p.root_path()) break;
        }
        // Goes through the list backwards, because mkdir needs the parent to exist: .local is made
        // before .local/share. EEXIST is accepted, as another process may have made the folder
        // since the check.
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return fail(sentence(errno));
        }
    }
    if (::mkdir(dir.c_str(), 0700) == 0) {
        // mkdir's mode passes through the umask; set it exactly.
        if (::chmod(dir.c_str(), 0700) != 0) return fail(sentence(errno));
        return dir;
    }
    // errno is still the one from mkdir here. EEXIST says only that the name is taken, so what
    // stands there is looked at next.
    if (errno != EEXIST) return fail(sentence(errno));
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) return fail(sentence(errno));
    // stat follows symbolic links, so a link to a folder is accepted, while a plain file is
    // reported as ENOTDIR.
    if (!S_ISDIR(st.st_mode)) return fail(sentence(ENOTDIR));
    // It holds tokens and keys: an older or foreign start may have left it
    // open to others, so it is made ours alone again.
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
        return fail(Error::sys(fmt::format("Could not make the data folder {} private.", dir.string()), errno,
                               dir.string()));
    return dir;
}

// Lists two to four places in order of preference, without looking whether they exist. The macOS
// and the .config folder are both listed on every platform, and HOME goes before USERPROFILE as
// their base.
std::vector<fs::path> cli_config_dirs(const EnvLookup& lookup, std::string_view name) {
    std::vector<fs::path> out;
    if (auto xdg = lookup("XDG_CONFIG_HOME")) out.push_back(fs::path(*xdg) / name);
    if (auto appdata = non_empty(lookup, "APPDATA")) out.push_back(fs::path(*appdata) / name);
    fs::path home_dir;
    if (auto h = non_empty(lookup, "HOME")) {
        home_dir = *h;
    } else if (auto p = non_empty(lookup, "USERPROFILE")) {
        home_dir = *p;
    }
    out.push_back(home_dir / "Library/Application Support" / name);
    out.push_back(home_dir / ".config" / name);
    return out;
}

bool windows_abs(std::string_view p) {
    if (p.size() >= 4 && p.substr(0, 4) == "\\\\?\\") return true;
    if (p.size() < 3) return false;
    const char d = p[0];
    const bool letter = (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z');
    return letter && p[1] == ':' && (p[2] == '/' || p[2] == '\\');
}

bool abs_text(std::string_view p) {
    if (p.empty()) return false;
    if (p.front() == '/') return true;
    return windows_abs(p);
}

// ---------------------------------------------------------------------------
// Finding executables

std::vector<std::string> exe_candidates(std::string_view name, ExtRule rule,
                                        std::optional<std::string_view> pathext) {
    // With the rule off, the name is the only candidate and extensions play no part.
    if (rule == ExtRule::Off) return {std::string(name)};
    auto exts = extension_list(pathext.value_or(""));
    if (exts.empty()) exts = extension_list(kDefaultPathext);
    const std::string lower = lower_ascii(name);
    for (const auto& ext : exts) {
        // A name that already ends in a listed extension is used as it is: with ".EXE;.CMD",
        // "tool.Cmd" stays alone, while "tool" gives "tool.exe" and "tool.cmd" in that order.
        if (lower.ends_with(ext)) return {std::string(name)};
    }
    std::vector<std::string> out;
    out.reserve(exts.size());
    for (const auto& ext : exts) out.push_back(std::string(name) + ext);
    return out;
}

std::optional<std::string> pathext_var() { return env_text("PATHEXT"); }

std::vector<fs::path> split_path_list(std::string_view value) {
    std::vector<fs::path> out;
    size_t start = 0;
    for (;;) {
        size_t end = value.find(':', start);
        // Empty parts are kept: "/bin::/opt" gives three entries, the middle one an empty path.
        // Joined with a program name, that one means the current directory, as an empty part of
        // PATH does.
        out.emplace_back(std::string(value.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                                      : end - start)));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

std::vector<fs::path> split_windows_path_list(std::string_view value) {
    std::vector<fs::path> out;
    std::string cur;
    bool quoted = false;
    for (char c : value) {
        if (c == '"') {
            // Quotes are dropped and only switch the meaning of ";", so "C:\a;b";D:\c gives C:\a;b
            // and D:\c. After an unclosed quote the rest of the value is one entry.
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            out.emplace_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    out.emplace_back(cur);
    return out;
}

bool runnable(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return false;
    // Folders usually carry the execute bit as well, so access alone would accept them. stat
    // follows links, so a link to a program passes.
    return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> find_exe_in(const std::vector<fs::path>& folders, std::string_view name,
                                    ExtRule rule, std::optional<std::string_view> pathext,
                                    const RunnableTest& test) {
    const auto candidates = exe_candidates(name, rule, pathext);
    for (const auto& folder : folders) {
        // The folder counts for more than the extension: tool.cmd in the first folder wins over
        // tool.exe in the second. A candidate that is itself absolute replaces the folder when the
        // two are joined.
        for (const auto& candidate : candidates) {
            fs::path p = folder / candidate;
            if (test(p)) return p;
        }
    }
    return std::nullopt;
}

std::optional<fs::path> find_exe_prefer_exe_in(const std::vector<fs::path>& folders,
                                               std::string_view name, ExtRule rule,
                                               std::optional<std::string_view> pathext) {
    // Looks through all folders for the .exe before any other extension gets its turn. With
    // tool.cmd in the first folder and tool.exe in the second, this finds the .exe, where
    // find_exe_in alone would stop at tool.cmd.
    if (rule == ExtRule::Windows) {
        const std::string with_exe = std::string(name) + ".exe";
        for (const auto& folder : folders) {
            fs::path p = folder / with_exe;
            if (runnable(p)) return p;
        }
    }
    return find_exe_in(folders, name, rule, pathext, runnable);
}

std::optional<fs::path> find_exe_prefer_exe(std::vector<fs::path> folders, std::string_view name) {
    // The search gets a view into this string, so it has to live until the call below returns.
    const auto pathext = pathext_var();
    return find_exe_prefer_exe_in(folders, name, kPlatformExtRule,
                                  pathext ? std::optional<std::string_view>(*pathext) : std::nullopt);
}

std::optional<fs::path> find_exe_at_path(std::string_view path) {
    const auto pathext = pathext_var();
    for (const auto& candidate :
         exe_candidates(path, kPlatformExtRule,
                        pathext ? std::optional<std::string_view>(*pathext) : std::nullopt)) {
        fs::path p(candidate);
        if (runnable(p)) return p;
    }
    return std::nullopt;
}

std::vector<fs::path> absolute_path_folders(std::string_view value) {
    std::vector<fs::path> out;
    for (auto& folder : split_path_list(value)) {
        // Drops the empty and relative entries that split_path_list keeps, so a search through the
        // result does not depend on the current directory.
        if (folder.is_absolute()) out.push_back(std::move(folder));
    }
    return out;
}

std::optional<fs::path> first_runnable(const std::vector<fs::path>& folders, std::string_view name) {
    for (const auto& folder : folders) {
        fs::path p = folder / name;
        if (runnable(p)) return p;
    }
    return std::nullopt;
}

std::optional<fs::path> on_path(std::string_view name) {
    const char* path = ::getenv("PATH");
    if (!path) return std::nullopt;
    return first_runnable(split_path_list(path), name);
}

std::string exe(std::string_view name) { return std::string(name) + std::string(kExeSuffix); }

std::optional<Launcher> first_python(const std::vector<Launcher>& candidates,
                                     const std::function<bool(const Launcher&)>& probe) {
    // The order is the preference: the first candidate that passes wins and the later ones are not
    // run.
    for (const auto& c : candidates) {
        if (probe(c)) return c;
    }
    return std::nullopt;
}

std::vector<Launcher> python_candidates() { return {{"py", {"-3"}}, {"python", {}}, {"python3", {}}}; }

// The answer is kept for the life of the process, and so is a failure: a Python installed later is
// not seen until a restart. The first call blocks while it runs the candidates, up to 30 seconds
// for each of the three, so it does not belong on a thread that must stay responsive.
std::optional<Launcher> python3() {
    // A function-local static runs its initialiser once; concurrent first
    // callers wait for it.
    static const std::optional<Launcher> P = first_python(
        python_candidates(), [](const Launcher& l) {
            process::Command c(l.program, l.args);
            // The exit code carries the answer, as `python` may be version 2 on some systems. Such
            // an interpreter exits with 1 and the next candidate is tried.
            c.arg("-c").arg("import sys; sys.exit(0 if sys.version_info[0] == 3 else 1)");
            // A hung interpreter must not hold every caller forever.
            auto r = off_main::output_within(std::move(c), std::chrono::seconds(30));
            // A program that could not start or ran out of time gives no Output, which counts as a
            // no just like a non-zero exit.
            return r && r->status.success();
        });
    return P;
}

// ---------------------------------------------------------------------------
// Shells

std::string login_shell() {
    if (auto shell = env_text("SHELL"); shell && !shell->empty() && shell->front() == '/' && runnable(*shell))
        return *shell;
    // SHELL may be unset, or name a shell that has since been removed, so the password database is
    // asked next. Its text has not been checked for UTF-8, hence the lossy conversion.
    if (auto pw = passwd_entry(); pw && !pw->shell.empty() && pw->shell.front() == '/' && runnable(pw->shell))
        return utf8::lossy(pw->shell);
    return "/bin/sh";
}

std::string_view to_string(ShellKind kind) {
    switch (kind) {
    case ShellKind::Zsh: return "zsh";
    case ShellKind::Bash: return "bash";
    case ShellKind::Fish: return "fish";
    case ShellKind::Posix: return "posix";
    case ShellKind::PowerShell: return "powershell";
    case ShellKind::Cmd: return "cmd";
    case ShellKind::Wsl: return "wsl";
    }
    return "posix";
}

// Relies on the order of the enumerators: whatever is declared before PowerShell counts as a POSIX
// shell, so the place of a new kind in the enum matters.
bool posix_family(ShellKind kind) { return kind < ShellKind::PowerShell; }

ShellKind shell_kind(std::string_view program) {
    std::string name = lower_ascii(file_name_of(program));
    if (name.size() >= 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
    if (name == "zsh") return ShellKind::Zsh;
    if (name == "bash") return ShellKind::Bash;
    if (name == "fish") return ShellKind::Fish;
    if (name == "powershell" || name == "pwsh") return ShellKind::PowerShell;
    if (name == "cmd") return ShellKind::Cmd;
    if (name == "wsl") return ShellKind::Wsl;
    // Names not listed above, such as "dash" or "bash-5.2", are treated as plain POSIX shells.
    return ShellKind::Posix;
}

Shell Shell::at(std::string program) {
    Shell s;
    s.kind = shell_kind(program);
    const std::string_view file = file_name_of(program);
    switch (s.kind) {
    case ShellKind::PowerShell:
        s.name = lower_ascii(file).starts_with("pwsh") ? "PowerShell 7" : "Windows PowerShell";
        break;
    case ShellKind::Cmd: s.name = "Command Prompt"; break;
    case ShellKind::Wsl: s.name = "WSL"; break;
    default: {
        std::string_view n = file;
        if (n.ends_with(".exe")) n.remove_suffix(4);
        s.name = std::string(n);
        break;
    }
    }
    s.id = program;
    // `file` is a view into `program`, so the string is moved away only after the name has been
    // made from it.
    s.path = std::move(program);
    return s;
}

Shell Shell::wsl(std::string wsl_program, std::string_view distribution) {
    Shell s;
    // Distributions share one program path, so the id is made from the distribution's name
    // instead: "Debian" gets "wsl:Debian".
    s.id = "wsl:" + std::string(distribution);
    s.path = std::move(wsl_program);
    s.kind = ShellKind::Wsl;
    s.name = std::string(distribution) + " (WSL)";
    s.distro = std::string(distribution);
    return s;
}

Json Shell::to_json() const {
    Json j = {{"id", id}, {"path", path}, {"kind", to_string(kind)}, {"name", name}};
    if (distro) j["distro"] = *distro;
    return j;
}

std::vector<std::string> parse_etc_shells(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        auto line = trim_ascii(text.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                          : end - start));
        // Keeping only lines that begin with a slash also drops comments and blank lines.
        if (!line.empty() && line.front() == '/') out.emplace_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

bool offered_as_shell(std::string_view program) {
    // Listed in /etc/shells so that they may be login programs, but not shells
    // that run a terminal's command lines: terminal multiplexers (which start
    // a shell of their own inside) and git's restricted command server.
    static constexpr std::string_view not_shells[] = {"tmux", "screen", "byobu", "git-shell"};
    const std::string_view name = file_name_of(program);
    return std::find(std::begin(not_shells), std::end(not_shells), name) == std::end(not_shells);
}

std::vector<Shell> shell_list(const std::string& login, const std::vector<std::string>& listed,
                              const ShellProbe& probe) {
    std::vector<Shell> out;
    std::vector<std::string> real_paths;
    auto add = [&](const std::string& program, std::optional<std::string> real) {
        Shell s = Shell::at(program);
        for (const auto& have : out) {
            // One entry for each kind and name: /bin/bash and /usr/bin/bash would look the same in
            // a list, so the first one stays.
            if (have.kind == s.kind && have.name == s.name) return;
        }
        if (real) {
            // Two names for the same file are offered once. If sh and dash both resolve to
            // /usr/bin/dash, the one listed first is kept.
            if (std::find(real_paths.begin(), real_paths.end(), *real) != real_paths.end()) return;
            real_paths.push_back(*real);
        }
        out.push_back(std::move(s));
    };
    // The login shell leads even when it cannot be resolved.
    out.push_back(Shell::at(login));
    if (auto real = probe(login)) real_paths.push_back(*real);
    for (const auto& program : listed) {
        if (!offered_as_shell(program)) continue;
        auto real = probe(program);
        // The resolved path is tested as well, so a link with another name that leads to tmux is
        // left out. A program for which the probe finds no path is not offered.
        if (real && offered_as_shell(*real)) add(program, std::move(real));
    }
    return out;
}

std::vector<Shell> shells() { return shells_listed_in("/etc/shells"); }

std::vector<Shell> shells_listed_in(const fs::path& etc_shells) {
    std::string text;
    if (std::ifstream f(etc_shells); f) {
        std::stringstream ss;
        ss << f.rdbuf();
        text = ss.str();
    }
    // When the file cannot be read the text is empty, and the list holds just the login shell.
    return shell_list(login_shell(), parse_etc_shells(text),
                      [](const std::string& program) -> std::optional<std::string> {
                          if (!runnable(program)) return std::nullopt;
                          char buf[PATH_MAX];
                          if (!::realpath(program.c_str(), buf)) return std::nullopt;
                          return std::string(buf);
                      });
}

Result<Shell> resolve_shell(const std::optional<std::string>& id) {
    if (!id || id->empty()) return Shell::at(login_shell());
    // The list is built afresh on each call, so a shell that was removed after its id was stored
    // ends in the error below. Ids must match exactly.
    for (auto& s : shells()) {
        if (s.id == *id) return std::move(s);
    }
    return fail(fmt::format("The shell {} isn't on this computer (any more). Pick another one.", utf8::shortened(*id)));
}

Syntax Syntax::of(std::string_view program) {
    return shell_kind(program) == ShellKind::PowerShell ? Syntax::PowerShell : Syntax::Posix;
}

std::string Syntax::quote(std::string_view arg) const {
    // For PowerShell this quotes for a program's command line, not as a PowerShell string, which
    // is what ps_literal is for.
    return m_value == PowerShell ? windows_arg_quote(arg) : posix_quote(arg);
}

// Writes text as a single-quoted PowerShell string, where a quote is escaped by doubling it.
// PowerShell also takes the curly single quotes as string quotes, so they are doubled in the same
// way.
std::string ps_literal(std::string_view text) {
    std::string out = "'";
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\'') {
            out += "''";
            continue;
        }
        // U+2018..U+201B are E2 80 98..9B in UTF-8.
        if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
            static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
            static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
            auto q = text.substr(i, 3);
            out += q;
            out += q;
            // The quote takes three bytes: two are skipped here and the third by the loop.
            i += 2;
            continue;
        }
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

Json PlatformInfo::to_json() const {
    Json list = Json::array();
    for (const auto& s : shells) list.push_back(s.to_json());
    return Json{{"os", os},
                {"arch", arch},
                {"fileManager", file_manager},
                {"shell", shell.to_json()},
                {"shells", std::move(list)},
                {"keychain", keychain}};
}

PlatformInfo platform_info() {
    PlatformInfo info;
    // The system's name, the file manager and the keychain flag are fixed values, not looked up.
    // Only the architecture and the shells are read from the computer.
    info.os = "linux";
    utsname u{};
    info.arch = ::uname(&u) == 0 ? u.machine : "unknown";
    info.file_manager = "Files";
    info.shell = Shell::at(login_shell());
    info.shells = shells();
    info.keychain = true;
    return info;
}


// ---------------------------------------------------------------------------
// Command lines

Argv shell_argv(const std::string& program, std::string line) {
    switch (shell_kind(program)) {
    case ShellKind::PowerShell: return {program, "-NoLogo", "-Command", std::move(line)};
    case ShellKind::Cmd: return {program, "/D", "/C", std::move(line)};
    case ShellKind::Wsl: return {program, "-e", "sh", "-lc", std::move(line)};
    // Login and interactive together make the shell read the user's start-up files, where PATH is
    // often extended.
    default: return {program, "-l", "-i", "-c", std::move(line)};
    }
}

Argv terminal_argv(const Shell& shell, std::string_view cwd) {
    switch (shell.kind) {
    case ShellKind::Wsl: {
        Argv argv{shell.path};
        if (shell.distro) {
            argv.push_back("-d");
            argv.push_back(*shell.distro);
        }
        argv.push_back("--cd");
        // wsl takes the starting folder as an argument, and "~" is the home inside the
        // distribution. `cwd` is not used for the other kinds.
        argv.push_back(cwd.empty() ? std::string("~") : std::string(cwd));
        return argv;
    }
    case ShellKind::PowerShell: return {shell.path, "-NoLogo"};
    case ShellKind::Cmd: return {shell.path};
    default: return {shell.path, "-l"};
    }
}

std::string encode_ps_command(std::string_view line) {
    // PowerShell expects base64 over UTF-16LE here: "hi" becomes the bytes 68 00 69 00 and then
    // "aABpAA==". In this form the line holds no quotes or spaces that argument splitting could
    // change.
    return base64(win_util::utf16le_bytes(line));
}

// Builds the line that runs the agent in a terminal with its variables set, and clears them
// afterwards so that the shell left open does not keep them. With A set to x, B moved from C, the
// command `run` and /bin/bash, the POSIX form is: A='x' B="$C" C= run; unset C; exec '/bin/bash'
// -l
std::string agent_line(const AgentLaunch& launch) {
    if (launch.syntax == Syntax::PowerShell) {
        // Without variables there is nothing to clean up, and Remove-Item would have no names to
        // work on.
        if (launch.assign.empty() && launch.moved.empty()) return launch.command;
        std::string line = "try {\n";
        std::vector<std::string> removed;
        for (const auto& [name, value] : launch.assign) {
            line += "$env:" + name + "=" + ps_literal(value) + "; ";
            removed.push_back("Env:" + name);
        }
        for (const auto& [to, from] : launch.moved)
            line += "$env:" + to + "=$env:" + from + "; Remove-Item Env:" + from + "; ";
        for (const auto& [to, from] : launch.moved) removed.push_back("Env:" + to);
        for (const auto& [to, from] : launch.moved) removed.push_back("Env:" + from);
        line += launch.command;
        // Setting $env: changes the whole session, so the finally block removes the names even
        // when the command is interrupted. Sources already removed above are listed again, and
        // Ignore keeps those quiet. The line break keeps the closing brace apart from the end of
        // the command.
        line += "\n} finally { Remove-Item " + join(removed, ", ") + " -ErrorAction Ignore }";
        return line;
    }
    std::string line = posix_prefix(launch);
    line += launch.command;
    line += "; ";
    if (!launch.moved.empty()) {
        std::vector<std::string> names;
        for (const auto& [to, from] : launch.moved) names.push_back(from);
        // The prefix emptied the sources for the command only. The shell still has their values
        // and would hand them to the one started by exec.
        line += "unset " + join(names, " ") + "; ";
    }
    line += "exec " + posix_quote(launch.shell) + " -l";
    return line;
}

Argv agent_argv(const std::string& program, std::string line) {
    // -NoExit keeps PowerShell open once the agent ends, as the final exec in agent_line does for
    // the POSIX shells.
    if (shell_kind(program) == ShellKind::PowerShell)
        return {program, "-NoLogo", "-NoExit", "-EncodedCommand", encode_ps_command(line)};
    return shell_argv(program, std::move(line));
}

Argv headless_argv(const AgentLaunch& launch) {
    if (launch.syntax == Syntax::PowerShell) {
        return {launch.shell, "-NoLogo", "-NonInteractive", "-EncodedCommand",
                encode_ps_command(agent_line(launch))};
    }
    // exec puts the command in the shell's place, so signals and the exit status are the command's
    // own. It must therefore be one simple command: with "a; b", b would never run.
    std::string line = posix_prefix(launch) + "exec " + launch.command;
    if (shell_kind(launch.shell) == ShellKind::Wsl) return {launch.shell, "-e", "sh", "-lc", std::move(line)};
    return {launch.shell, "-l", "-c", std::move(line)};
}

Result<fs::path> write_args_file(std::string_view tag, std::string_view contents) {
    std::string kept;
    for (char c : tag) {
        if (kept.size() == 64) break;
        // Keeps at most 64 letters, digits and hyphens, so a tag cannot bring a slash into the
        // file name: "a/b c" becomes "abc".
        if (is_ascii_alnum(c) || c == '-') kept.push_back(c);
    }
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const long long nanos = since_epoch.count() < 0
                                ? 0
                                : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // The system's temporary folder: TMPDIR when set, else /tmp. It is not
    // checked here; creating the file reports a missing folder.
    const char* tmpdir = ::getenv("TMPDIR");
    const fs::path dir = tmpdir && *tmpdir ? fs::path(tmpdir) : fs::path("/tmp");
    const fs::path path = dir / fmt::format("rurud-ozeder-{}-{}-{}.args", kept, ::getpid(), nanos);

    // Exclusive and private: the file carries a command line.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(Error::from_errno(errno, path.string()));
    UniqueFd owned(fd);
    // The mode given to open passes through the umask, which could take away the owner's rights,
    // so it is set again exactly.
    if (::fchmod(fd, 0600) != 0) return fail(Error::from_errno(errno, path.string()));
    if (auto w = fd_io::write_all(fd, contents); !w) return fail(Error::from_errno(w.error(), path.string()));
    // Some file systems report a failed write only at close, so the result counts. The descriptor
    // is released first, or its owner would close it a second time.
    if (::close(owned.release()) != 0) return fail(Error::from_errno(errno, path.string()));
    return path;
}

// Builds PowerShell text that runs the command with arguments read from a file, which is deleted
// as soon as it has been read. A command found as a script rather than an .exe is run through
// node, with the path of its cli.js put in front of the arguments.
std::string claude_call(std::string_view args_file) {
    const std::string L = ps_literal(args_file);
    const std::string V = "__CLOUD_ARGS";
    std::string t;
    t += "$cloudArgs = [IO.File]::ReadAllText(" + L + "); Remove-Item -LiteralPath " + L;
    t += "; $cloudExe = (Get-Command claude -CommandType Application, ExternalScript -ErrorAction Stop | "
         "Select-Object -First 1).Source; if ($cloudExe -notlike '*.exe') { $cloudArgs = '\"' + (Join-Path "
         "(Split-Path $cloudExe) 'node_modules\\@anthropic-ai\\claude-code\\cli.js') + '\" ' + $cloudArgs; "
         "$cloudExe = (Get-Command node -CommandType Application -ErrorAction Stop | Select-Object -First "
         "1).Source }; $env:" +
         V;
    // After --% PowerShell passes the rest of the line on unparsed and expands only %NAME%
    // variables, which is why the arguments travel in an environment variable. The token works up
    // to the line break, so the closing braces must stand on lines of their own.
    t += " = $cloudArgs; Remove-Variable cloudArgs\ntry {\n& { $PSNativeCommandArgumentPassing = 'Legacy'\n& "
         "$cloudExe --% %" +
         V;
    t += "%\n}\n} finally { Remove-Item Env:" + V + " -ErrorAction Ignore }";
    return t;
}

Argv exit_argv(std::uint32_t code, ExitShell flavour, std::optional<std::string_view> comspec) {
    // The code is written in decimal, so 3 gives "exit 3". A parent waiting for /bin/sh sees only
    // the low eight bits, so 256 arrives there as 0.
    const std::string last = fmt::format("exit {}", code);
    if (flavour == ExitShell::Windows) {
        std::string program = comspec ? std::string(trim_ascii(*comspec)) : std::string();
        // A missing and a blank `comspec` are treated alike, and the program is then named without
        // a folder.
        if (program.empty()) program = "cmd.exe";
        return {program, "/d", "/c", last};
    }
    return {"/bin/sh", "-c", last};
}

// ---------------------------------------------------------------------------
// Detached starts

Status spawn(process::Command command) {
    // Whatever streams the caller had set are replaced, so the detached program does not hold on
    // to the app's terminal or pipes. Success means that the program started and says nothing
    // about how it ended.
    command.in = process::Stdio::null();
    command.out = process::Stdio::null();
    command.err = process::Stdio::null();
    // The program outlives the thread that starts it.
    command.die_with_parent = false;
    auto child = process::Child::start(std::move(command));
    if (!child) return fail(std::move(child).error());
    // The background reaper collects its end; nothing else is kept.
    child->release();
    return {};
}

}  // namespace corvex::platform
