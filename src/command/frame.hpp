// The frame of an asynchronous front-end command: its arguments taken by
// key in declaration order (`Call::arg`/`opt_arg`), then its place
// (`hostfs::At::of`), then its work as one task on the task pool that the
// command waits for, holding no lock, and one answer in the command's shape.
//
// A work that throws, or that cannot start, does not take the call down: its
// join failure becomes a text, "task N panicked with message \"...\"",
// "task N panicked" or "task N was cancelled", with N counted over the whole
// process, and the command's shape says what the front end sees of it:
//   value or error    the call rejects with the text;
//   failure document  the call resolves with the command's document made
//                     from the text (for example {"ok": false, "error"});
//   fallback value    the call resolves with the fixed fallback.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "hostfs/hostfs.hpp"

namespace corvex::command::frame {

// The number the next task will carry (tests of the join texts).
std::uint64_t next_task_number();

// The text quoted and escaped as a debug string: in double quotes, with
// backslash escapes for quotes, backslashes, tabs, line ends, NUL and every
// other control character (as \u{hex}).
std::string debug_quoted(std::string_view text);

// The join failure texts of task `n`.
std::string panicked(std::uint64_t n, std::optional<std::string_view> message);
std::string cancelled(std::uint64_t n);

namespace detail {
// Runs `body` as one task of the pool and waits for it; the join failure text
// when it threw or could not start.
std::expected<void, std::string> join(std::function<void()> body);
}  // namespace detail

// Runs `work` on the task pool and waits: its value, or the join failure text.
template <class T>
std::expected<T, std::string> blocking(std::function<T()> work) {
    std::optional<T> value;
    auto joined = detail::join([&] { value.emplace(work()); });
    if (!joined) return std::unexpected(std::move(joined).error());
    return std::move(*value);
}

// The place of a command that takes `host`, made after all its arguments.
inline Result<hostfs::At> place(const std::optional<std::string>& host) { return hostfs::At::of(host); }

// Value or error: the work's value, or a rejection with its own error or the
// join failure text.
Result<Json> value_or_error(std::function<Result<Json>()> work);

// Failure document: always a document; a join failure answers
// `document(text)`.
Json failure_document(std::function<Json()> work, const std::function<Json(const std::string&)>& document);

// Fallback value: the work's value, or `fallback` when the work could not be
// joined (the failure text is dropped).
Json fallback_value(std::function<Json()> work, Json fallback);

// The usual failure document: {"ok": false, "error": text}.
Json error_document(const std::string& text);

namespace testing {
// The next `count` starts fail as a start the system refuses would.
void refuse_starts(int count);
// The next `count` works throw `kThrown` before their body runs, as a work
// that fails inside would.
inline constexpr std::string_view kThrown = "a test made this work fail";
void throw_in_works(int count);
}  // namespace testing

}  // namespace corvex::command::frame
