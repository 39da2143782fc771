// Moving a session back from a host to this computer, the moves back still
// pending ("cloud-moved-back.json"), and ending a moved session's run on its
// host while it is provably the recorded one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "host_moves/remote_move.hpp"
#include "remote/remote.hpp"

namespace corvex::remote_move_back {

using remote_move::Runner;
using remote_move::TxPlan;

// The preflight of a move back; JSON keys in this order.
struct BackPlan {
    std::string rcwd;
    std::optional<TxPlan> transcript;
    bool repo = false;
    bool same = false;
    bool behind = false;
    bool missing = false;
    std::optional<std::string> blocked;
    Json to_json() const;
};

std::string conflict_text(std::uint64_t here_len, std::uint64_t host_len);
// "this computer's " followed by the folder.
std::string label(std::string_view folder);
// Not empty, absolute, no ".." component, no control character.
bool folder_ok(std::string_view path);
// The three script lines that leave the transcript's path in f. `base` is a
// shell word for the folder that holds "projects".
std::string locate(std::string_view base, std::string_view folder, std::string_view id);
// This computer's base word: session data's folder, single-quoted; none
// without a home folder.
std::optional<std::string> here_base();

// The host's home folder, after the home and jail checks of `folder`.
[[nodiscard]] std::expected<std::string, std::string> checked(const std::string& alias, std::string_view folder);

[[nodiscard]] std::expected<std::pair<TxPlan, std::string>, std::string> plan_transcript(const Runner& host,
                                                                                         const Runner& here,
                                                                                         std::string_view host_folder,
                                                                                         std::string_view here_folder,
                                                                                         std::string_view id);
// The size of this computer's transcript after an optional cut; none when
// there is no transcript.
[[nodiscard]] std::expected<std::optional<std::uint64_t>, std::string> here_tx(const Runner& here,
                                                                               std::string_view folder,
                                                                               std::string_view id,
                                                                               std::optional<std::uint64_t> cut);

[[nodiscard]] std::expected<BackPlan, std::string> plan_with(const Runner& host, const Runner& here,
                                                             std::string_view home, std::string_view rcwd,
                                                             std::string_view cwd, std::string_view id);
[[nodiscard]] std::expected<remote_move::Moved, std::string> move_with(const remote_move::Runners& host,
                                                                       const remote_move::Runners& here,
                                                                       std::string_view home, std::string_view rcwd,
                                                                       std::string_view cwd, std::string_view id);

// --- pending moves back ---

inline constexpr std::size_t kMaxPending = 256;

struct PendingBack {
    std::string host;
    std::string id;
    std::optional<remote::HostRun> run;
    std::uint64_t at = 0;
    bool operator==(const PendingBack&) const = default;
    Json to_json() const;
};

// Host: 1 to 128 bytes of ASCII letters, digits, "-", ".", "_", "@", not
// beginning with "-" and not "local"; id as `end_id_ok`.
bool back_id_ok(std::string_view host, std::string_view id);
// 1 to 128 ASCII letters, digits and "-".
bool end_id_ok(std::string_view id);

[[nodiscard]] std::expected<std::filesystem::path, std::string> pending_file();
std::vector<PendingBack> load_pending(const std::filesystem::path& path);
[[nodiscard]] std::expected<void, std::string> save_pending(const std::filesystem::path& path,
                                                            const std::vector<PendingBack>& list);
// The pending entries, read under the lock.
[[nodiscard]] std::expected<std::vector<PendingBack>, std::string> list_pending(const std::filesystem::path& path);
std::optional<std::pair<std::size_t, PendingBack>> pick(const std::vector<PendingBack>& list, std::string_view id,
                                                        std::optional<std::uint64_t> at);
[[nodiscard]] std::expected<std::uint64_t, std::string> mark_with(const std::filesystem::path& path,
                                                                  const std::string& host, const std::string& id);
[[nodiscard]] std::expected<void, std::string> unmark_with(const std::filesystem::path& path, const std::string& id,
                                                           std::optional<std::uint64_t> at, bool forget);
[[nodiscard]] std::expected<void, std::string> end_moved_with(const std::filesystem::path& path,
                                                              const std::string& host, const std::string& id,
                                                              std::optional<std::uint64_t> at,
                                                              const remote::Runner& runner);
// The end script of a recorded run: the proved end, then the line that
// prints "@@gone" once the recorded session is provably no more.
std::string end_moved_script(const std::string& id, const remote::HostRun& run);

// --- put-backs left on this computer ---

// This computer's folders where a move back could not put its cut step
// back ("cloud-put-backs.json", an array of folders): start-up finishes them.
[[nodiscard]] std::expected<std::filesystem::path, std::string> put_backs_file();
// Lists `folder` when its checkout still holds a put-back record, and
// takes it off the list otherwise.
void note_put_back(const std::filesystem::path& path, const Runner& here, const std::string& folder);
// Finishes the record of every listed folder, each within the put-back's
// own limit; a folder whose record could not be finished stays listed.
void finish_put_backs(const std::filesystem::path& path, const Runner& here);

namespace testing {
// The last time stamp handed out or seen (tests of `at`).
std::uint64_t last_stamp();
}  // namespace testing

}  // namespace corvex::remote_move_back
