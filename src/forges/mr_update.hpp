// Bringing an accepted request up to date with its target: the one kind of
// merge conflict resolved without a person. When both sides changed the
// "test" script line of a package.json, the commands of both are kept,
// joined by " && ", and the rest of the file stays as it was.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvex::mr_update {

// One `"test": "<command>"` line of a package.json.
struct TestLine {
    std::string value;   // the command, decoded from its JSON string
    std::string indent;  // spaces and tabs before the key
    bool comma = false;  // a comma followed the value
    std::string end;     // "\r\n", "\n" or nothing
    bool operator==(const TestLine&) const = default;
};

// Reads one line of the form indent, "test": , a JSON string, an optional
// comma and the line's end; none for anything else.
std::optional<TestLine> test_line(std::string_view line);

// The ours commands (split at " && ") with each theirs command that is not
// there yet inserted after the last one already matched.
std::string union_commands(std::string_view ours, std::string_view theirs);

// The text as a JSON string: quote and backslash escaped, \b \f \n \r \t,
// other controls as \u00xx, everything else (non-ASCII too) as it is.
std::string json_string(std::string_view text);

// The whole file with every conflict (merge.conflictStyle=merge markers)
// resolved, or none when a conflict is of another shape, there is none, or
// the result does not read as JSON.
std::optional<std::string> union_test_list(std::string_view text);

}  // namespace corvex::mr_update
