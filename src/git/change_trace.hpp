// The companion's change trace of a commit: two git notes, an envelope under
// "refs/notes/eccp" and an attestation under "refs/notes/eccp-attest", read
// (never written) from a repository on this computer. A remote's copies are
// fetched into "refs/notes/remotes/<remote>/eccp*", at most once per wait per
// repository (10 s, doubling after each failed fetch up to 600 s).
//
// Every git call has a limit: 10 s for reading, 15 s for the fetch.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/off_main.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::change_trace {

namespace fs = std::filesystem;

inline constexpr std::string_view kEnvelopeRef = "refs/notes/eccp";
inline constexpr std::string_view kAttestRef = "refs/notes/eccp-attest";
inline constexpr std::uint64_t kMaxNote = 524288;
inline constexpr std::chrono::seconds kReadLimit{10};
inline constexpr std::chrono::seconds kFetchLimit{15};

// git with `args` in `cwd` (the read environment and GIT_NO_LAZY_FETCH=1),
// within 10 s; any exit code is an answer. Errors: "git: " and the start
// error or "timed out after 10 s".
[[nodiscard]] Result<off_main::Output> run(const fs::path& cwd, const std::vector<std::string>& args);
// git's standard output as one trimmed line; none on any failure or when empty.
std::optional<std::string> line(const fs::path& cwd, const std::vector<std::string>& args);
// The base ref, then its copy fetched from `remote` when one is given.
std::vector<std::string> note_refs(std::string_view base, const std::optional<std::string>& remote);
// git's error output decoded, trimmed and masked.
std::string stderr_of(std::string_view bytes);
// The remote whose notes belong to `branch`: its configured remote, else
// "origin", when it exists and passes the name rule.
std::optional<std::string> remote_of(const fs::path& top, const std::optional<std::string>& branch);
// The note of `commit` under `base` (the local ref before the remote copy),
// none when no ref holds one, or a sentence.
[[nodiscard]] Result<std::optional<std::string>> note_of(const fs::path& top, std::string_view base,
                                                         const std::optional<std::string>& remote,
                                                         const std::string& commit);

struct Resolved {
    std::string top;
    std::string commit;
};
// The commit of `head`, else of origin's remote-tracking `branch`, else of
// the local `branch`; none when none names a commit. Sentences for a refused
// branch or head, for both empty, and for a folder outside a worktree.
[[nodiscard]] Result<std::optional<Resolved>> resolve(const fs::path& cwd, const std::optional<std::string>& branch,
                                                      const std::optional<std::string>& head);

// Whether the companion offers the change trace ("task.trace").
bool offered();

// The fetch memory of every repository, shared by its worktrees.
class NotesFetcher {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    explicit NotesFetcher(Now now = [] { return Clock::now(); });
    // Fetches `remote`'s notes into the repository of `top` unless its wait
    // since the last attempt has not passed. Failures are only counted.
    void fetch(const fs::path& top, const std::string& remote);
    // The wait after `failures` failed attempts in a row.
    static std::chrono::seconds wait_after(std::uint32_t failures);

private:
    struct Fetched {
        std::mutex lock;
        std::optional<Clock::time_point> last;
        std::uint32_t failures = 0;
    };
    Now m_now;
    std::mutex m_lock;
    std::map<std::string, std::shared_ptr<Fetched>> m_table;
};

// The process-wide memory.
NotesFetcher& notes_fetcher();

// The trace document: {ok: false, code: "unsupported", error} when not
// offered; {ok: false, error} for a refusal or an unreadable note; else
// {ok: true, head, envelope, attestation} (all null when no commit was found).
Json read(const fs::path& cwd, const std::optional<std::string>& branch, const std::optional<std::string>& head);
Json read_with(bool is_offered, const fs::path& cwd, const std::optional<std::string>& branch,
               const std::optional<std::string>& head);

// Whether the commit has a note under either ref, locally or (after a
// fetch when one is due) in the remote's copies. False on every failure.
bool present(const fs::path& cwd, const std::optional<std::string>& branch, const std::optional<std::string>& head);
bool present_with(NotesFetcher& fetcher, bool is_offered, const fs::path& cwd,
                  const std::optional<std::string>& branch, const std::optional<std::string>& head);

// Registers `change_trace`, `change_trace_offered` and `change_trace_present`.
void register_commands(command::Registry& registry);

}  // namespace corvex::change_trace
