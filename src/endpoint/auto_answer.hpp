// The auto-take store, `auto-answer.json` beside the workspace file: the
// front end's auto-take settings and taken decisions, kept as the exact text
// the front end sends. The native side checks the document's shape and limits
// and never interprets it; a damaged store is moved aside, never overwritten.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::auto_answer {

// Checks `text` against the store's shape and limits (262,144 bytes; "v" 2;
// settings.on boolean; settings.minutes 1-1440; at most 50 decisions of at
// most 8 answers) and answers the parsed document or the first failing
// check's message.
[[nodiscard]] Result<Json> validate(std::string_view text);

// The rule for one optional string member: absent passes; present must be a
// string of at most `limit` characters, else "\"<member>\" is not valid.".
std::optional<std::string> short_str(const Json& object, std::string_view member, std::size_t limit);

// The stored text, or "" when there is none. A store that fails validation
// is renamed to "auto-answer.json.damaged-<ms>" (with "-1", "-2"… when
// taken) and the load refuses with the sentence that names both, so the
// person hears of it; the next load finds no store. One that cannot be read
// stays and refuses with its sentence.
[[nodiscard]] Result<std::string> load(const std::filesystem::path& folder);
// The same with the time for the damaged name given (milliseconds since 1970).
[[nodiscard]] Result<std::string> load_at(const std::filesystem::path& folder, std::uint64_t now_ms);

// Validates and writes `text` whole over the store; an invalid text writes
// nothing and answers the validation message, and a store that cannot be
// read is never replaced (state_file::save_store).
[[nodiscard]] Status save(const std::filesystem::path& folder, std::string_view text);

void register_commands(command::Registry& registry);

}  // namespace corvex::auto_answer
