/*
 * Runs git and other command lines in a folder and prepares their output for callers. Reads pass
 * an argument list straight to git through `read_run`, with no input and a time limit. Changes
 * pass one shell line through `run_write`, which sends it by way of the companion when
 * `instance::binary` names one, and masks the joined output; `write` turns its failures into short
 * errors. `batch_ssh_command` serves the changes but itself uses a read, to learn the configured
 * ssh command.
 */
#include "git/runner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd_io.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "companion/instance.hpp"
#include "platform/git_env.hpp"
#include "platform/off_main.hpp"
#include "platform/platform.hpp"

namespace corvex::git {

namespace {

using Clock = std::chrono::steady_clock;

// A variable by the lookup rule of `batch_ssh_command`: counted only when not
// blank, answered untrimmed.
std::optional<std::string> lookup(std::string_view name, Extra extra) {
    std::optional<std::string> value;
    const std::string key(name);
    // An entry in `extra` wins even when it is blank: it then hides the process's own variable,
    // and the answer is none.
    if (extra && extra->contains(key)) value = extra->at(key);
    else value = platform::env_text(name);
    if (!value || utf8::trim(*value).empty()) return std::nullopt;
    return value;
}

std::string decoded(std::string_view bytes) { return utf8::lossy(bytes); }

std::string trimmed(std::string_view text) { return std::string(utf8::trim(text)); }

// A stream that is not UTF-8 counts as no output.
std::string stream_text(std::string_view bytes) { return utf8::valid(bytes) ? std::string(bytes) : std::string(); }

// Git's words as they are, but for the marks that turn text (a path git
// quotes back may hold them), which are written "\u202e" as `utf8::shortened` does.
std::string marks_escaped(std::string_view text) {
    std::string out;
    for (size_t pos = 0; pos < text.size();) {
        const size_t start = pos;
        auto c = utf8::next(text, pos);
        if (!c) break;
        const std::string_view one = text.substr(start, pos - start);
        if (utf8::turns_text(*c)) out += utf8::shortened(one);
        else out += one;
    }
    return out;
}

}  // namespace

process::Command git_cmd_in(const fs::path& folder, Extra extra) {
    // Without optional locks, a `git status` in the background does not write a refreshed index
    // and so stays out of the way of another git command. Literal pathspecs make a file named
    // "*.c" stand for itself alone.
    process::Command c = git_env::command(
        {}, {.under = extra, .no_optional_locks = true, .literal_pathspecs = true, .no_color = true});
    c.cwd = folder;
    c.in = process::Stdio::null();
    return c;
}

process::Command git_cmd(const fs::path& folder) { return git_cmd_in(folder, nullptr); }

void no_prompts(process::Command& command, const fs::path& folder, Extra extra) {
    git_env::apply(command, {});
    command.set_env("GCM_INTERACTIVE", "never");
    // The program `false` fails and prints nothing, so as an askpass program it opens no password
    // window.
    command.set_env("GIT_ASKPASS", "false");
    command.set_env("SSH_ASKPASS", "false");
    command.set_env("SSH_ASKPASS_REQUIRE", "never");
    if (auto ssh = batch_ssh_command(folder, extra)) command.set_env("GIT_SSH_COMMAND", *ssh);
}

// Follows git's own order: GIT_SSH_COMMAND, then core.sshCommand, then GIT_SSH. The first one set
// decides, even when `with_batch_mode` declines it. None tells the caller to set nothing, because
// GIT_SSH_COMMAND would override the user's other settings. GIT_SSH names just a program, so no
// option can be added to it.
std::optional<std::string> batch_ssh_command(const fs::path& folder, Extra extra) {
    if (auto own = lookup("GIT_SSH_COMMAND", extra)) return with_batch_mode(*own);
    auto cmd = git_cmd_in(folder, extra);
    cmd.args = {"config", "--get", "core.sshCommand"};
    if (auto ran = off_main::output_within(std::move(cmd), kReadLimit); ran && ran->status.success()) {
        const std::string configured = trimmed(decoded(ran->out));
        if (!configured.empty()) return with_batch_mode(configured);
    }
    if (lookup("GIT_SSH", extra)) return std::nullopt;
    return std::string("ssh -o BatchMode=yes");
}

// Adds the option only when the line starts with ssh and holds no shell syntax, since it goes at
// the very end. "/usr/bin/ssh -i k" becomes "/usr/bin/ssh -i k -o BatchMode=yes"; "ssh -i k | tee
// log" answers none, as `tee` would get the option. A line that already mentions BatchMode,
// whatever its value, is left alone.
std::optional<std::string> with_batch_mode(std::string_view raw) {
    const std::string line = trimmed(raw);
    size_t end = 0;
    // The first word ends at a space even within quotes: from "/my tools/ssh" in quotes it is
    // "/my", cut to "my" below, so that line answers none.
    while (end < line.size()) {
        size_t next = end;
        auto c = utf8::next(line, next);
        if (!c || utf8::is_space(*c)) break;
        end = next;
    }
    std::string_view word = std::string_view(line).substr(0, end);
    if (word.empty()) return std::nullopt;
    while (!word.empty() && (word.front() == '"' || word.front() == '\'')) word.remove_prefix(1);
    while (!word.empty() && (word.back() == '"' || word.back() == '\'')) word.remove_suffix(1);
    if (auto cut = word.find_last_of("/\\"); cut != std::string_view::npos) word.remove_prefix(cut + 1);
    const bool runs_ssh = word == "ssh" || text::lower_ascii(word) == "ssh.exe";
    const bool plain = line.find_first_of(";|$&`<>#()\n\r") == std::string::npos;
    const bool batch = text::lower_ascii(line).find("batchmode") != std::string::npos;
    if (!runs_ssh || !plain || batch) return std::nullopt;
    return line + " -o BatchMode=yes";
}

namespace {

// A read's run, with the errors both ways of reading answer.
Result<off_main::Output> read_run(const fs::path& folder, const std::vector<std::string>& args,
                                  off_main::Options options = {}) {
    auto cmd = git_cmd(folder);
    cmd.args = args;
    auto ran = off_main::output_within(std::move(cmd), kReadLimit, std::move(options));
    if (!ran) {
        Error e("git: " + ran.error().message, ran.error().detail);
        e.os_errno = ran.error().os_errno;  // ENOENT: git is not installed
        return fail(std::move(e));
    }
    // Masked because git's messages can repeat a remote URL together with its credentials.
    if (!ran->status.success()) return fail(mask(trimmed(decoded(ran->err))));
    return ran;
}

}  // namespace

// The output is passed on byte for byte; `git_line` is the form that decodes and trims.
Result<std::string> git(const fs::path& folder, const std::vector<std::string>& args) {
    TRY(auto ran, read_run(folder, args));
    return std::move(ran.out);
}

// A piece can end in the middle of a field or character, so the receiver must carry state from
// call to call. Git's exit status comes last, so an error may follow pieces already delivered.
Result<void> git_pieces(const fs::path& folder, const std::vector<std::string>& args,
                        const std::function<void(std::string_view)>& piece) {
    off_main::Options options;
    options.on_out = [&](std::string_view bytes) {
        piece(bytes);
        return true;
    };
    TRY_VOID(read_run(folder, args, std::move(options)));
    return {};
}

Result<std::string> git_line(const fs::path& folder, const std::vector<std::string>& args) {
    TRY(auto out, git(folder, args));
    return trimmed(decoded(out));
}

bool git_missing(const Error& error) { return error.os_errno == ENOENT; }

bool has_tool(std::string_view name) {
    std::optional<std::string> path;
    if (auto env = shellenv::login_env()) {
        if (auto it = env->find("PATH"); it != env->end()) path = it->second;
    }
    // The process's own PATH counts only when the login environment is absent or has none.
    // /usr/local/bin is searched last in either case.
    if (!path) path = platform::env_text("PATH");
    auto folders = platform::absolute_path_folders(path.value_or(""));
    folders.emplace_back("/usr/local/bin");
    return platform::first_runnable(folders, name).has_value();
}

// Takes only the first two words, so arguments such as titles and branch names stay out of the
// record: "git push -u origin" gives the prefix followed by "git push". A shorter line gives what
// it has.
std::string call_label(std::string_view line) {
    std::string label(kLabelPrefix);
    int words = 0;
    size_t i = 0;
    while (words < 2) {
        while (i < line.size() && text::is_ascii_space(line[i])) ++i;
        if (i >= line.size()) break;
        size_t start = i;
        while (i < line.size() && !text::is_ascii_space(line[i])) ++i;
        if (words++) label += ' ';
        label.append(line, start, i - start);
    }
    return label;
}

Result<Ran> run_write(const fs::path& folder, const std::string& line, const WriteOptions& options) {
    std::string to_run = line;
    // The whole line becomes one quoted word after `raw`, so the outer shell does not act on
    // anything inside it.
    if (auto bin = instance::binary()) to_run = sq(utf8::lossy(bin->string())) + " raw " + sq(line);
    auto cmd = shellenv::command(std::move(to_run));
    cmd.cwd = folder;
    git_env::apply(cmd, {.literal_pathspecs = true, .no_color = true});
    cmd.set_env("GH_PROMPT_DISABLED", "1");
    cmd.set_env("GLAB_NO_PROMPT", "1");
    // As an editor, `true` succeeds at once and leaves the file unchanged, so a merge takes its
    // prepared message instead of waiting for someone to edit it.
    cmd.set_env("GIT_EDITOR", "true");
    // Kept in a variable because `batch_ssh_command` takes a plain pointer into it.
    const auto env = shellenv::login_env();
    if (auto ssh = batch_ssh_command(folder, env.get())) cmd.set_env("GIT_SSH_COMMAND", *ssh);

    const auto started = Clock::now();
    auto ran = off_main::output_within(std::move(cmd), options.limit);
    if (!ran) {
        // A timeout is recognised by its message, so the limit used here must be the one the run
        // was started with.
        if (ran.error().message == off_main::timed_out_text(options.limit))
            return fail("The command did not finish in time and was stopped.");
        return fail(ran.error());
    }
    // Failed commands are recorded too, but not runs that returned above. The label comes from
    // `line`, because `to_run` may begin with the companion's path.
    instance::record(call_label(line), Clock::now() - started, ran->status.success());
    const std::string joined =
        trimmed(stream_text(ran->out)) + "\n" + trimmed(stream_text(ran->err));
    // The second trim removes the line feed left by an empty stream: nothing on the first and
    // "error" on the second give "error".
    return Ran{ran->status.success(), mask(trimmed(joined))};
}

Result<std::string> write(const fs::path& folder, const std::string& line, const WriteOptions& options) {
    TRY(auto ran, run_write(folder, line, options));
    if (ran.ok) return std::move(ran.text);
    if (ran.text.empty()) return fail("The command failed.");
    // A success passes on the whole text, a failure only its last lines.
    return fail(marks_escaped(tail(ran.text, kFailLines)));
}

// Blank lines are neither kept nor counted, and a carriage return ending a line is dropped: the
// last 2 of "a\n\nb\r\nc\n" are "b\nc".
std::string tail(std::string_view text, size_t n) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        std::string_view one = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
        if (!one.empty() && one.back() == '\r') one.remove_suffix(1);
        if (!utf8::trim(one).empty()) lines.push_back(one);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    std::string out;
    const size_t from = lines.size() > n ? lines.size() - n : 0;
    for (size_t i = from; i < lines.size(); ++i) {
        if (i > from) out += '\n';
        out += lines[i];
    }
    return out;
}

std::string sq(std::string_view word) { return platform::Syntax(platform::Syntax::Posix).quote(word); }

std::string quoted(std::span<const std::string> words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ' ';
        out += sq(w);
    }
    return out;
}

std::string shown(std::string_view input, size_t max_chars) {
    const std::string text = utf8::lossy(input);
    std::string kept;
    for (size_t pos = 0; pos < text.size();) {
        size_t start = pos;
        auto c = utf8::next(text, pos);
        if (!c) break;
        if (!utf8::is_control(*c) && !utf8::turns_text(*c)) kept.append(text, start, pos - start);
    }
    // Trimmed after the removal, so that a blank behind a dropped control character goes as well
    // and does not count towards `max_chars`.
    const std::string_view t = utf8::trim(kept);
    size_t pos = 0;
    for (size_t count = 0; count < max_chars && pos < t.size(); ++count) utf8::next(t, pos);
    return std::string(t.substr(0, pos));
}

Result<TextFile> TextFile::create(std::string_view contents) {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    std::string tmpl = (dir / "corvex-text-XXXXXX").string();
    // Writes the chosen name over the X's, so `tmpl` is the real path only from here on. O_CLOEXEC
    // keeps programs started meanwhile from inheriting the descriptor.
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return fail(Error::sys("The text could not be put in a temporary file.", errno, tmpl));
    // Owns the path before the next step can fail: each early return below unlinks the file, and
    // `owned` closes the descriptor.
    TextFile file{fs::path(tmpl)};
    UniqueFd owned(fd);
    if (::fchmod(fd, 0600) != 0) return fail(Error::sys("The text could not be put in a temporary file.", errno, tmpl));
    if (auto w = fd_io::write_all(fd, contents); !w)
        return fail(Error::sys("The text could not be put in a temporary file.", w.error(), tmpl));
    // Closed by hand because a write error may surface only at this point; `release` keeps `owned`
    // from closing the descriptor a second time.
    if (::close(owned.release()) != 0)
        return fail(Error::sys("The text could not be put in a temporary file.", errno, tmpl));
    return file;
}

// A moved-from path has no guaranteed value. Clearing it keeps the old object's destructor from
// deleting the file that now belongs to the new one.
TextFile::TextFile(TextFile&& other) noexcept : m_path(std::move(other.m_path)) { other.m_path.clear(); }

TextFile::~TextFile() {
    if (!m_path.empty()) ::unlink(m_path.c_str());
}

}  // namespace corvex::git
