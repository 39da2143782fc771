// One checkpoint operation: a deadline and a cancel flag that every git
// command of the operation checks first; each command gets only the time
// left, and `off_main::output_within` ends its whole group at the limit.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/poison_lock.hpp"

namespace corvex::rewind {

namespace fs = std::filesystem;

using Flag = std::shared_ptr<std::atomic<bool>>;

// The spans of the operations; tests may shorten them.
struct Spans {
    std::chrono::nanoseconds quick = std::chrono::seconds(15);  // remember, forget, moving back
    std::chrono::nanoseconds going_back = std::chrono::seconds(60);  // preview, restore, undo
};
Spans spans();
void set_spans(Spans spans);

class Op {
public:
    Op(Flag cancel, std::chrono::nanoseconds span);
    // A fresh flag registered nowhere and the quick span.
    static Op quick();

    // "Cancelled. Nothing was changed." (first), or "This took too long and was stopped.".
    [[nodiscard]] Status check() const;
    // Runs git in `folder`: its standard output; a failed exit is "git <first
    // argument>: <trimmed standard error>".
    [[nodiscard]] Result<std::string> git_env(const fs::path& folder, const std::vector<std::string>& args,
                                              const std::optional<fs::path>& index = std::nullopt,
                                              const std::vector<std::pair<std::string, std::string>>& env = {}) const;
    // `git_env` decoded (invalid bytes replaced) and trimmed.
    [[nodiscard]] Result<std::string> line(const fs::path& folder, const std::vector<std::string>& args) const;

    const Flag& flag() const { return m_cancel; }

private:
    Flag m_cancel;
    std::chrono::steady_clock::time_point m_deadline;
};

// The operations the front end may cancel, by the id it chose.
Poisonable<std::map<std::string, Flag>>& running();
// Raises the flag of the operation under `op`; false when none runs.
bool cancel(const std::string& op);

}  // namespace corvex::rewind
