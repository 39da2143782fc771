// What the command-line forges' configuration and output are read through:
// the variable lookup with the login environment, the tools' configuration
// folders and files, and the JSON value a client printed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "platform/platform.hpp"
#include "platform/shellenv.hpp"

namespace corvex::pipelines {

namespace fs = std::filesystem;

// The variable lookup of the forge code on this computer: the login
// environment when it is given, not empty and holds the variable, else the
// app's own environment.
platform::EnvLookup env_lookup(const shellenv::EnvMap* login);

// The configuration folders of a tool for the lookup, relative ones left
// out: an unset home must not make the app's working folder a source of
// configuration.
std::vector<fs::path> config_dirs(const platform::EnvLookup& lookup, std::string_view tool);

// Reads `path` as UTF-8 text of at most 1 MiB; none for a missing,
// unreadable, non-regular or non-UTF-8 file.
std::optional<std::string> read_config(const fs::path& path);

// The JSON value a client printed from its first "[" or "{" to the end
// (white space only after it), read through the one JSON entry point.
std::optional<Json> json_of(std::string_view output);

}  // namespace corvex::pipelines
