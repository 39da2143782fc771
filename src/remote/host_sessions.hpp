// Agent sessions in tmux on hosts: the scripts that start, find, attach,
// type into, interrupt, sweep and prove them, and the readers of what the
// host answers.
//
// Every session lives on the app's own tmux server ("tmux -L cloud") in a
// session named `tmux_name(id)`; once started it is pinned by a `HostRun`
// (tmux id, creation time, pane, program and socket) and every later act
// checks the pin first, so a session of the same name that was recreated,
// or made by someone else, is never taken for it. Targets always carry "="
// so tmux matches names exactly.
//
// The builders are pure; the operations run them with `remote::run`.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/remote.hpp"

namespace corvex::remote {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// What a start or an attach prints on standard error, before the reason,
// when the session cannot be started or is no longer the pinned one.
inline constexpr std::string_view kStartMarker = "[Corvex] Could not start the session on this host:";

// The message of a delivery to a pane whose agent has ended.
inline constexpr std::string_view kEnded = "the agent has ended there, only a shell is left";

// "launch-" + the id's ASCII letters, digits and "-" + ".sh".
std::string launch_file(std::string_view id);

// The environment words in front of a session's start line: NAME='value'
// and a blank per pair; names other than letters, digits and "_" are
// skipped. ANTHROPIC_CUSTOM_HEADERS keeps the header lines the host already
// has and adds these below them.
std::string inline_line(const EnvPairs& pairs);

// The reason after the last start-failure marker in a terminal's output
// (one line, control characters dropped, trimmed, at most 300 characters,
// "no reason given" when empty); none without a marker.
std::optional<std::string> start_failure(std::string_view bytes);

// The host script that starts session `id` in tmux (the runner puts the
// PATH prelude in front of it; `prelude` is that same text, run again in the
// pane before the launch file). Width at least 10, height at least 2.
std::string start_script(std::string_view prelude, std::string_view home, std::string_view id,
                         std::string_view folder, const EnvPairs& env, std::string_view line, std::uint16_t cols,
                         std::uint16_t rows);

// Reads a start's answer: the record of the "@@made" line (and "@@tmuxbin"),
// or the sentence.
std::expected<HostRun, std::string> read_start(std::string_view alias,
                                               const std::expected<Out, std::string>& ran);

// The attach body (after the PATH prelude and "; "): checks the pin (exit 86
// with the start-failure marker otherwise), adds the terminal override to
// the server once, replays the scrollback when asked, and attaches.
std::string attach_body(std::string_view home, std::string_view id, const HostRun& run, bool replay,
                        std::uint16_t rows);

// The text as a delivery types it: CR LF and CR become LF; tab and LF stay;
// every other control character is dropped.
std::string clean_message(std::string_view text);

// The delivery script: paste `text` into the session's pane through buffer
// `buffer`, wait, then press Enter, refusing when only a shell is left.
std::string submit_script(std::string_view id, std::string_view text, std::uint32_t delay_ms,
                          std::string_view buffer);

// A fresh paste buffer name: "cloud-msg-<pid>-<n>-<8 random characters>".
std::string buffer_name();

std::string enter_script(std::string_view id);
std::string frozen_script(std::string_view id);

// The once-per-host sweep of session files older than an hour whose session
// is neither kept nor live.
std::string sweep_script(const std::vector<std::string>& keep_ids);
// The count of the first "SWEPT <n>" line with a number.
std::optional<std::uint64_t> read_swept(std::string_view out);

// The proof that every process holding the abstract socket `name` (without
// "@") and connected to the app's channel descends from the pinned pane.
// The caller puts the `sock=` line in front.
std::string proof_script(std::string_view id, const HostRun& run, std::string_view name);
// (proven process id, pane process id), or the sentence.
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> proof_answer(std::string_view text);

// The listing of each pinned tmux server's sessions, server i in "@@t<i>".
std::string live_script(const std::vector<std::string>& tmuxes);
// Whether `section` (of the server the record is pinned to) lists the
// session under its name with the recorded tmux id.
bool listed_live(std::string_view section, std::string_view id, const HostRun& run);

// Clone and folder checks.
bool clone_url_ok(std::string_view url);
std::string clone_script(std::string_view url, std::string_view folder);
std::expected<std::string, std::string> clone_answer(std::string_view alias, std::string_view url,
                                                     const Out& out);
std::string is_dir_script(std::string_view folder);

// --- Operations on hosts (through `remote::run`) ---

// Types `text` into the session's agent; "invalid host", the runner's text,
// `explain` for ssh's own failure, or "The message could not be delivered on
// <alias> (<error>)." for anything else.
[[nodiscard]] std::expected<void, std::string> submit(const std::string& alias, std::string_view id,
                                                      std::string_view text, std::uint32_t delay_ms);
[[nodiscard]] std::expected<void, std::string> enter(const std::string& alias, std::string_view id);
// True when the screen stood still for 3 s and Escape was pressed.
[[nodiscard]] std::expected<bool, std::string> interrupt_if_frozen(const std::string& alias, std::string_view id);

// Clones `url` into `folder` on the host (or finds the clone there).
[[nodiscard]] std::expected<std::string, std::string> clone(const std::string& alias, std::string_view url,
                                                            std::string_view folder);
// The folder's real path when it exists inside the allowed roots.
std::optional<std::string> is_dir(const std::string& alias, std::string_view folder);

// Ends the session by name and removes its files; outcome dropped.
void end_session(const std::string& alias, std::string_view id);

// The recorded run of the session when tmux on `alias` still shows it
// unchanged; none when there is no such record or it changed; the runner's
// error when the host cannot be asked.
[[nodiscard]] std::expected<std::optional<HostRun>, std::string> reuse_run(const std::string& alias,
                                                                           std::string_view id);
// Starts the session in tmux (an earlier one of its name is replaced),
// records and answers its run. A pending end of the session is the caller's
// to drop (`hygiene::cancel_end`), since the pending ends are kept above.
[[nodiscard]] std::expected<HostRun, std::string> start_run(const std::string& alias, std::string_view home,
                                                            std::string_view id, std::string_view folder,
                                                            const EnvPairs& env, std::string_view line,
                                                            std::uint16_t cols, std::uint16_t rows);

// The distinct tmux commands of the pinned runs of `ids` on `alias`, sorted.
std::vector<std::string> live_tmuxes(const std::string& alias, const std::vector<std::string>& ids);
// The ids (in order, repeats kept) whose pinned session still runs on the host.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> live_runs(const std::string& alias,
                                                                             const std::vector<std::string>& ids);

// Proves on the host that the process holding "@cloud-proof-<nonce>" runs in
// the session's pane: (its process id, the pane's), or the sentence.
[[nodiscard]] std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> check_proof(
    const std::string& alias, std::string_view id, std::string_view nonce);

// The local terminal's command: ssh -tt to the host running the attach body.
std::vector<std::string> attach_argv(const std::string& alias, std::string_view home, std::string_view id,
                                     const HostRun& run, bool replay, std::uint16_t rows);

// Sweeps the host once per app run; nothing when already swept or failed.
std::optional<std::uint64_t> sweep_once(const std::string& alias, const std::vector<std::string>& keep_ids);

namespace testing {
void reset_swept();
}  // namespace testing

}  // namespace corvex::remote
