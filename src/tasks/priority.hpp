// A task's priority and, in the same step, its labels: checked here, set by
// the companion's command line (on this computer only when its service lists
// the change with the way "cli"; on a host directly), and confirmed against
// the task in the companion's answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace corvex::tasks {

// The priority words, in the order the program lists them.
inline constexpr std::string_view kPriorities[] = {"high", "normal"};

// "cli" when the document's group lists the verb "priority" with that way.
std::optional<std::string> prio_way(const std::optional<Json>& caps, std::string_view group);
// The reason word ("checking", "service", "version") for a missing way.
std::string prio_reason(bool had_caps, int reach);
// The sentence of a reason word.
std::string prio_refusal(std::string_view reason);
// `labels` already checked (the taken labels).
std::vector<std::string> prio_args(bool local, std::uint64_t number, std::string_view priority,
                                   const std::optional<std::vector<std::string>>& labels);
Json prio_answer(bool ok, std::string_view out, std::string_view err, std::string_view priority,
                 const std::optional<std::vector<std::string>>& labels);

// The checked priority word, else none.
std::optional<std::string> prio_word(std::string_view priority);
// The taken labels, or the refusal answer.
struct LabelCheck {
    std::optional<std::vector<std::string>> labels;
    std::optional<Json> refused;
};
LabelCheck prio_labels(const std::optional<std::vector<std::string>>& labels);

Json set_priority(const std::string& cwd, const std::optional<std::string>& host, bool local, std::uint64_t number,
                  const std::string& priority, const std::optional<std::vector<std::string>>& labels);

}  // namespace corvex::tasks
