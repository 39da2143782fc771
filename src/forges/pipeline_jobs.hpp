// Masking credentials in free text before the app shows or keeps it: CI log
// lines, forge error texts, MCP server arguments, the notes shown for an
// agent's steps. Six rules each find the byte ranges they take for secrets,
// and every range becomes "[redacted]".
//
// Pure: any text in, a new text out, never a failure, no state between calls.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvex::pipeline_jobs {

// What replaces each secret.
inline constexpr std::string_view kMask = "[redacted]";

// A byte range [first, second) of the text a rule looked at.
using Span = std::pair<std::size_t, std::size_t>;

// The starts of `needle` (lower case) in `text` compared as ASCII lower case,
// left to right without overlap.
std::vector<std::size_t> find_all(std::string_view text, std::string_view needle);

// The six rules, in the order `redact` runs them.
std::vector<Span> url_userinfo(std::string_view text);
std::vector<Span> header_values(std::string_view text);
std::vector<Span> scheme_values(std::string_view text);
std::vector<Span> prefixed_tokens(std::string_view text);
std::vector<Span> setting_values(std::string_view text);
std::vector<Span> user_args(std::string_view text);

// `text` with what each rule finds replaced by the mask; each rule works on
// the previous rule's result. Spans that are empty or cut a character are
// ignored, so valid UTF-8 stays valid.
std::string redact(std::string_view text);

}  // namespace corvex::pipeline_jobs

#include <optional>

#include "base/json.hpp"

namespace corvex::pipeline_jobs {

// One failed job of a head pipeline, with the kept tail of its masked log.
struct FailedJob {
    std::string name;
    std::string stage;  // GitLab only
    std::string reason;
    std::string log;
    std::optional<std::string> log_error;
    bool operator==(const FailedJob&) const = default;
};

// Its object inside the pipeline's "failed_jobs": empty "stage" and "log"
// and an absent "log_error" are left out.
Json to_json(const FailedJob& job);

}  // namespace corvex::pipeline_jobs
