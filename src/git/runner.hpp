// How the Source Control view runs git, gh and glab on this computer.
//
// Reads start git directly in a folder with a fixed environment (no colour,
// no optional locks, no terminal prompt, literal pathspecs), no standard
// input and a 60 s limit. Changes run one command line in the login shell
// (through the companion's "raw" subcommand when the companion is found) with
// every prompt off and SSH in batch mode, and are stopped after 120 s; a stop
// ends the whole process group, so programs the line started end too.
//
// `mask` hides URL credentials in any text before it is shown or stored;
// other modules rely on its exact rule.
//
// Nothing here keeps state between calls. Everything blocks the calling
// thread: call it from the blocking pool.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/url_mask.hpp"
#include "platform/process.hpp"
#include "platform/shellenv.hpp"

namespace corvex::git {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A read's time limit.
inline constexpr std::chrono::seconds kReadLimit{60};
// A change's time limit.
inline constexpr std::chrono::seconds kWriteLimit{120};
// Lines kept of a failed change's output.
inline constexpr size_t kFailLines = 12;
// The call-log label prefix of a change.
inline constexpr std::string_view kLabelPrefix = "cli raw ";

// Variables laid under a git command before its fixed ones; null for none.
using Extra = const shellenv::EnvMap*;

// A prepared `git` command in `folder`: `extra` first, then GIT_OPTIONAL_LOCKS=0,
// GIT_TERMINAL_PROMPT=0, GIT_LITERAL_PATHSPECS=1, NO_COLOR=1; empty stdin.
process::Command git_cmd_in(const fs::path& folder, Extra extra);
process::Command git_cmd(const fs::path& folder);

// Switches every prompt off on `command` (terminal, credential manager,
// askpass) and sets GIT_SSH_COMMAND to `batch_ssh_command` when it has one.
void no_prompts(process::Command& command, const fs::path& folder, Extra extra);

// The SSH command line git should use so that SSH never prompts: the
// person's GIT_SSH_COMMAND or core.sshCommand with batch mode added (none
// when it cannot safely be added), none when only GIT_SSH is set, else
// "ssh -o BatchMode=yes". Variables come from `extra` when it holds the name
// (even blank), else from this process.
std::optional<std::string> batch_ssh_command(const fs::path& folder, Extra extra);

// The SSH command line with " -o BatchMode=yes" added, or none when it does
// not plainly run ssh, holds shell syntax, or already sets batch mode.
std::optional<std::string> with_batch_mode(std::string_view line);

// Runs git with `args` in `folder` and answers its standard output bytes.
// Errors: "git: " and the start error or "timed out after 60 s"; for a
// non-zero exit, the trimmed, masked standard error (possibly empty).
[[nodiscard]] Result<std::string> git(const fs::path& folder, const std::vector<std::string>& args);
// `git` with its standard output handed to `piece` as it comes instead of
// kept, for a reader that can do its work while git writes. The same errors;
// pieces of a run that then failed have been handed over all the same.
[[nodiscard]] Result<void> git_pieces(const fs::path& folder, const std::vector<std::string>& args,
                                      const std::function<void(std::string_view)>& piece);
// Whether `git` failed because there is no git to start.
bool git_missing(const Error& error);
// `git`, its output decoded (invalid bytes replaced) and trimmed.
[[nodiscard]] Result<std::string> git_line(const fs::path& folder, const std::vector<std::string>& args);

// `text` with URL credentials hidden (`url_mask::mask`), under the name the
// Source Control view and its readers call it by.
using url_mask::mask;

// Whether `name` is an executable regular file in an absolute folder of the
// login PATH (the program's own PATH without a login environment) or in
// /usr/local/bin.
bool has_tool(std::string_view name);

// The outcome of a change that ran to its end: whether it exited 0, and its
// trimmed standard output, a line feed and its trimmed standard error, the
// whole trimmed again and masked.
struct Ran {
    bool ok = false;
    std::string text;
};

struct WriteOptions {
    std::chrono::nanoseconds limit = kWriteLimit;
};

// Runs `line` in the login shell in `folder` (see the header comment).
// Errors: the start error's text; "The command did not finish in time and
// was stopped." after the limit. Every change that ends is counted in the
// companion call log under `call_label(line)`.
[[nodiscard]] Result<Ran> run_write(const fs::path& folder, const std::string& line,
                                    const WriteOptions& options = {});

// `run_write`, answering the text on success; a failed change answers its
// last 12 non-blank lines (the marks that turn text escaped), or "The command
// failed." without output.
[[nodiscard]] Result<std::string> write(const fs::path& folder, const std::string& line,
                                        const WriteOptions& options = {});

// "cli raw " and the first two white-space-separated words of `line`.
std::string call_label(std::string_view line);

// The last `n` non-blank lines of `text`, joined by line feeds.
std::string tail(std::string_view text, size_t n);

// One word quoted for a POSIX shell: single quotes, each ' written '\''.
std::string sq(std::string_view word);
// Each word quoted with `sq`, joined by one space.
std::string quoted(std::span<const std::string> words);

// `text` as shown back to the person: control characters and the marks that
// turn text (`utf8::turns_text`) removed, trimmed, cut to its first
// `max_chars` characters.
std::string shown(std::string_view text, size_t max_chars);

// A private temporary file (0600, made new) holding a long text that must not
// travel on a command line; removed when the object goes.
class TextFile {
public:
    // Fails with a sentence when the file cannot be made or written.
    [[nodiscard]] static Result<TextFile> create(std::string_view contents);
    TextFile(TextFile&& other) noexcept;
    TextFile& operator=(TextFile&&) = delete;
    TextFile(const TextFile&) = delete;
    ~TextFile();
    const fs::path& path() const { return m_path; }

private:
    explicit TextFile(fs::path path) : m_path(std::move(path)) {}
    fs::path m_path;
};

}  // namespace corvex::git
