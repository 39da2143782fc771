/*
 * Finds the descendants of a process from a text table of ids and parent ids. The table is parsed
 * once into pairs; the result list then serves both as the queue of a breadth-first walk and as
 * the record of ids already seen. tree_now writes the live snapshot in the same text form, so both
 * ways in share one parser and one walk.
 */
#include "session_lifecycle/process_tree.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/procs.hpp"

namespace corvex::session_lifecycle {
namespace {

std::optional<std::uint32_t> number(std::string_view word) {
    if (word.starts_with('+')) word.remove_prefix(1);
    // After one optional '+', a word like "-5" fails here, and one above 4294967295 fails in
    // from_chars.
    if (word.empty() || !std::all_of(word.begin(), word.end(), text::is_ascii_digit)) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return value;
}

// The first two words of a line.
std::pair<std::string_view, std::string_view> first_two(std::string_view line) {
    std::string_view found[2];
    std::size_t n = 0;
    std::size_t i = 0;
    while (n < 2 && i < line.size()) {
        while (i < line.size() && text::is_ascii_space(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !text::is_ascii_space(line[i])) ++i;
        if (i > start) found[n++] = line.substr(start, i - start);
    }
    return {found[0], found[1]};
}

}  // namespace

std::vector<std::uint32_t> tree_of(std::uint32_t root, std::string_view table) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    std::size_t start = 0;
    while (start < table.size()) {
        auto end = table.find('\n', start);
        if (end == std::string_view::npos) end = table.size();
        auto [a, b] = first_two(table.substr(start, end - start));
        start = end + 1;
        auto pid = number(a);
        auto ppid = number(b);
        // A heading such as "PID PPID" gives no numbers and is dropped here.
        if (pid && ppid) pairs.emplace_back(*pid, *ppid);
    }
    std::vector<std::uint32_t> tree{root};
    for (std::size_t visit = 0; visit < tree.size(); ++visit) {
        if (tree.size() >= kTreeMax) break;
        const std::uint32_t parent = tree[visit];
        for (const auto& [pid, ppid] : pairs) {
            // With root 10 and lines "11 10", "12 11", "10 12", the list grows to 10, 11, 12; the
            // loop back to 10 is not added again, so the walk ends.
            if (ppid == parent && std::find(tree.begin(), tree.end(), pid) == tree.end()) tree.push_back(pid);
        }
    }
    return tree;
}

std::vector<std::uint32_t> tree_now(std::uint32_t root) {
    std::string table;
    for (const auto& p : procs::snapshot()) table += fmt::format("{} {}\n", p.pid, p.ppid);
    return tree_of(root, table);
}

}  // namespace corvex::session_lifecycle
