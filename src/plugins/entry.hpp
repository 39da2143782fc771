// One MCP server definition as the whole editor works with it, read from
// and written in each agent's JSON dialect; the record key that names one
// server across the editor's list files; and the address rule.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace corvex::plugins {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Entry {
    std::string transport;  // "stdio", "http" or "sse"
    std::string command;
    std::vector<std::string> args;
    std::string url;
    Pairs env;
    Pairs headers;

    bool operator==(const Entry&) const = default;
};

// The names of a list of pairs, in order.
std::vector<std::string> names_of(const Pairs& pairs);

// The definition of one JSON server object in `agent`'s dialect. Never fails:
// members of the wrong type are passed over.
Entry entry_json(std::string_view agent, const Json& value);

// The object that stands for `entry` in `agent`'s file.
Json json_of(std::string_view agent, const Entry& entry);

// agent U+001F scope U+001F folder U+001F name; the folder part is empty for
// the scopes "user", "app" and "roles" and without a project.
std::string rec_key(std::string_view agent, std::string_view scope, const std::optional<std::filesystem::path>& project,
                    std::string_view name);

// An http:// or https:// address with a host part, at most 2048 bytes,
// without white space or control characters.
bool url_ok(std::string_view url);

// The variable names that a test fills into `text`: "${NAME}",
// "${NAME:-DEFAULT}" (the name before the first ":-") and "$NAME" (the
// longest run of ASCII letters, digits and "_"), in order. A "$" before a
// digit or nothing, and a "${" without a later "}", are no references;
// empty braces name nothing.
std::vector<std::string> ref_names(std::string_view text);

}  // namespace corvex::plugins
