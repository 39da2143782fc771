// The SSH script runner: the one way anything runs on a host.
//
// A bash script is piped over the OpenSSH client to a host named by its ssh
// alias, with the fixed options of `base_args`, the PATH prelude in front of
// the script and a time limit. The client starts from an argument vector in a
// process group of its own; no input ever becomes an ssh option (the alias is
// checked by `alias_ok` and "--" stands before every destination). One
// thread feeds standard input and reads both outputs from one poll loop that
// wakes at least every 15 ms; at the limit the whole group is killed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "hostfs/ssh_start.hpp"
#include "platform/process.hpp"
#include "remote/remote.hpp"

namespace corvex::remote {

// Each output stream of a host run keeps at most this many bytes; more is the
// run's error, never a silently shortened answer.
inline constexpr std::size_t kOutputCap = std::size_t{64} << 20;

// The PATH prelude put in front of every script `run` sends (one line, no
// line feed of its own).
extern const std::string_view kPrelude;

// The OpenSSH client of the app (hostfs/ssh_start, which the file service
// below shares): its fixed options, where each OpenSSH tool is, the client's
// path found once per process, the prepared client command and the sentence
// of a failed start.
inline const std::vector<std::string>& base_args() { return hostfs::ssh_options(); }
using hostfs::explain_spawn;
using hostfs::openssh_path;
using hostfs::ssh;
using hostfs::ssh_path;

// Runs `argv` on the host through ssh ("-T", alias, "--", argv) with `input`
// as its standard input. Errors: "invalid host" (nothing started), the
// `explain_spawn` sentence, "<alias> did not answer within <N> s" (N the
// whole seconds of `limit`; the group is killed and reaped), and
// "<alias> answered more than 64 MiB" when an output passes `kOutputCap`
// (the group is killed). A non-zero exit is an `Out`, not an error.
// Once `end_host_runs` has run, a run is refused or ended with
// "The app is quitting, so nothing more runs on <alias>." The client dies
// with the thread that waits for it, so even an exit that cannot wait
// leaves no ssh behind.
[[nodiscard]] std::expected<Out, std::string> run_as(const std::string& alias, const std::vector<std::string>& argv,
                                                     std::string_view input, std::chrono::milliseconds limit);

// `script` on the host without the PATH prelude, in an emptied environment
// (HOME, LC_ALL=C, PATH=/usr/bin:/bin, bash without profile or rc files).
[[nodiscard]] std::expected<Out, std::string> run_clean(const std::string& alias, const std::string& script,
                                                        std::chrono::milliseconds limit);

// The sections of a host script's output ("@@name" marker lines).
std::map<std::string, std::string> sections(std::string_view bytes);

// One sentence for the person from ssh's error output (used for exit 255).
std::string explain(std::string_view alias, std::string_view err);

// "<folder> is outside ~/src and ~/corvex-orchestrator on <alias>; the app only works there."
std::string jail_err(std::string_view alias, std::string_view folder);

// The trimmed text when it names an Orchestrator folder (current or legacy).
std::optional<std::string> orch_of(std::optional<std::string_view> text);

// Writes small files of a session into the app's folder on the host
// (~/.local/share/cloud-remote, 0700), each through a private temporary and a
// rename, one ssh connection for all. Uploads of one host and session never
// overlap. Errors: "invalid remote file name <name>" (nothing runs), the
// runner's text, `explain` for exit 255, else "<alias>: could not write the
// session's files (<error output>)".
[[nodiscard]] std::optional<std::string> upload(const std::string& alias, std::string_view home,
                                                std::string_view id,
                                                const std::vector<std::pair<std::string, std::string>>& files);

// Runs a host step nobody waits for (a sweep, the clean-up of a cancelled
// start) on a thread of its own, counted so that the exit can end it.
// False when no thread could start or the app is quitting: `work` did not run.
bool in_background(std::function<void()> work);

// The exit's end of host work: waits up to `grace` for the runs and
// background steps still going to finish, then ends every run still going
// (its client killed and reaped) and refuses new ones, and waits up to
// `limit` more for them and the background steps to return. True when
// nothing is left.
bool end_host_runs(std::chrono::milliseconds grace, std::chrono::milliseconds limit);

namespace testing {
// Finds the ssh client again on its next use (tests change PATH).
using hostfs::testing::forget_ssh_path;
// Host runs and background steps still going.
std::size_t host_work_going();
// Takes `end_host_runs` back, for the next test in the same process.
void allow_host_runs();
}  // namespace testing

}  // namespace corvex::remote
