/*
 * Prepares the texts of a proposal and turns a finished run's output into the words to show or an
 * error.
 */
#include "tasks/proposal.hpp"

#include "base/utf8.hpp"

namespace corvex::tasks {
namespace {

constexpr std::size_t kProposeTitleChars = 180;
constexpr std::size_t kProposeTextChars = 2000;

}  // namespace

std::optional<Proposal> normalised(std::string_view title, std::string_view goal, std::string_view acceptance) {
    Proposal p{
        .title = utf8::first_chars(utf8::trim(title), kProposeTitleChars),
        .goal = utf8::first_chars(utf8::trim(goal), kProposeTextChars),
        .acceptance = utf8::first_chars(utf8::trim(acceptance), kProposeTextChars),
    };
    // Counted after trimming, in characters: "  abcd  " has 4 and is refused. An empty goal
    // passes.
    if (utf8::count(p.title) < 5 || p.acceptance.empty()) return std::nullopt;
    return p;
}

std::expected<std::string, std::string> proposal_outcome(bool success, std::string_view out, std::string_view err,
                                                         std::string_view fallback) {
    std::string combined(utf8::trim(out));
    combined += '\n';
    combined += utf8::trim(err);
    // With both outputs blank just the line feed is left, and this trim removes it: success then
    // gives an empty text, failure gives `fallback`.
    std::string text(utf8::trim(combined));
    if (success) return text;
    if (text.empty()) return std::unexpected(std::string(fallback));
    return std::unexpected(std::move(text));
}

}  // namespace corvex::tasks
