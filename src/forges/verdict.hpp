// Reading review verdicts back from a request's comments.
//
// A verdict is an ordinary comment, so its text alone proves nothing: on a
// public repository anyone can post "verdict: accept <head>". Only comments
// written by the account signed in to the forge here count; with no such
// account known, no comment counts (labels and the forge's own review,
// which need rights on the forge, still do).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "forges/pipelines.hpp"

namespace corvex::pr_review {

// The verdict that counts for a head.
struct FoundVerdict {
    std::string word;    // "accept" or "changes"
    std::string author;  // the comment author's login
    std::string at;      // the comment's time as the forge wrote it
    bool operator==(const FoundVerdict&) const = default;
};

// The verdict word of a comment body: after an occurrence of "verdict"
// (ASCII case ignored), one ":" then white space and "*" are skipped, and
// "accept" gives "accept", "reject" or "request changes" give "changes".
// The first occurrence that yields a word counts.
std::optional<std::string> verdict_word(std::string_view body);

// Whether the body names `head`: a token of ASCII letters, digits and "_",
// 7 to 40 lower-case hex digits, that `head` begins with.
bool names_head(std::string_view body, std::string_view head);

// The newest comment (comments are newest first) that is a verdict naming
// `head`, written by `me` (ASCII case ignored). On a request `me` authored
// that is not agent-made, their own verdict does not count. No `me`: none.
std::optional<FoundVerdict> verdict_of(const Json& comments, std::string_view head, const pipelines::Mr& request,
                                       const std::optional<std::string>& me);

}  // namespace corvex::pr_review
