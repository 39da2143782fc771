// Small text operations on what a Claude Code transcript holds before it
// reaches the chat view: short notes for thinking blocks and tool results,
// the one-line argument of a tool step, file verbs and paths of tool calls,
// pasted blocks and messages from other sessions.
//
// All are pure apart from reading the home folder; none fails. Everything
// that shows text from a tool call hides credentials (`git::mask`, then
// `pipeline_jobs::redact`).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace corvex::session_data {

// `git::mask` and then `pipeline_jobs::redact` of the text.
std::string secret_free(std::string_view text);

// The short note of a thinking block or tool result: the first 12 lines and
// 2,400 characters of the trimmed text, credentials and secrets hidden, home
// folders as "~"; then at most 600 characters; "…" marks a cut.
std::string step_note(std::string_view text);

// The first line of the first string among `command`, `file_path`, `path`,
// `pattern`, `query`, `url`, `description`, `prompt`, `action` and `to`,
// credentials hidden, at most 200 characters; empty without one.
std::string tool_arg(const Json& input);

// "written", "edited" or "published" by the part of the tool name after its
// last "__"; none for any other tool.
std::optional<std::string> file_tool(std::string_view name);

// The paths a tool call names: `file_path`, else `path`, else
// `notebook_path`, then each element of `ops` (first of the same keys), no
// repeats. Nothing is looked up on disk.
std::vector<std::string> file_paths(const Json& input);

// An absolute path: "/..." unchanged; "~/..." under the home folder; anything
// else joined to `cwd` (its trailing "/" removed).
std::string abs(std::string_view cwd, std::string_view path);

// The text with each pasted block (`<pasted_content ...>text</pasted_content
// ...>`) replaced by its trimmed inner text; `second` tells whether anything
// was unwrapped (the text itself when nothing was).
std::pair<std::string, bool> unwrap_pasted(std::string_view text);

// The body of one cross-session message as the person should read it: cut
// before the first marker line (a trimmed line longer than 3 bytes of the
// form "<" lowercase letters and "-" "/>") after which only white space
// follows or the text "The session that sent this message"; then trimmed.
std::string peer_body(std::string_view body);

// The sender and body of a message another session sent
// (`<cross-session-message from-name="...">body</cross-session-message>`);
// the sender is "another session" when the tag names none.
std::optional<std::pair<std::string, std::string>> incoming(std::string_view text);

// The first `n` characters of `text`.
std::string_view first_chars(std::string_view text, std::size_t n);
// The number of characters of `text`.
std::size_t char_count(std::string_view text);
// The first line: up to the first LF, a CR before it removed.
std::string_view first_line(std::string_view text);

}  // namespace corvex::session_data
