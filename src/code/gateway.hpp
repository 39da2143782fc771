// The editor's calls of the companion's tools. Nothing of a project is shown
// that the companion would not show an agent: reads, versions and listings
// all come through `corvex_tool`, which reduces every answer to text,
// a refusal or no answer; the small text helpers turn the companion's
// answers into what the editor shows. Media previews and language servers
// use the same call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "hostfs/hostfs.hpp"

namespace corvex::code {

// The outcome of one tool call.
struct Cv {
    struct Text {
        std::string text;  // notice removed
        std::string via;   // "service" or "cli"
        bool operator==(const Text&) const = default;
    };
    struct Refused {
        std::string message;  // notice removed
        bool operator==(const Refused&) const = default;
    };
    struct Unavailable {
        bool operator==(const Unavailable&) const = default;
    };
    std::variant<Text, Refused, Unavailable> outcome;
    bool operator==(const Cv&) const = default;
};

// Calls `tool` with `arguments` for `folder`. Here: the local service first
// (its refusal is final), then "cor-vex call <tool> --project-root <folder>
// --json <arguments>" through the login shell, folder and JSON each quoted
// as one word. On a host: that argument vector through the host's file
// service, no shell. Never fails; blocks.
Cv corvex_tool(const hostfs::At& at, std::string_view tool, const Json& arguments, const std::string& folder);

// The gated read: `ctx_read` with {"path": rel, "raw": true}.
Cv corvex_read(const hostfs::At& at, const std::string& folder, const std::string& rel);

// A "[CONTEXT STALE]" notice removed up to and including its first blank
// line; kept whole when no blank line follows.
std::string strip_notice(std::string_view text);

// A refusal as one short sentence: the first line, without "error:", a
// "-<digits>: " code, "path: " and "ERROR: ", at most 240 characters;
// "Corvex refused this file." when nothing is left.
std::string clean_refusal(std::string_view text);

// A text whose first line is "[cor-vex gateway: ...]": the body after that
// line and the note "Corvex withheld parts of this version (...)."; any
// other text whole, without a note.
struct Gated {
    std::string body;
    std::optional<std::string> note;
};
Gated gateway_header(std::string_view text);

// Whether a refusal is about a boundary (policy, secret, jail, ...), in any
// ASCII case.
bool boundary_refusal(std::string_view text);

}  // namespace corvex::code
