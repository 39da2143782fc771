// The one error type of the program, and the early-return helper.
//
// Every fallible operation returns `Result<T>`. `message` is the whole sentence
// the person may see; `detail` is for us (system call, errno, path, exit code)
// and never reaches the front end on its own. A command whose rejection is a
// record rather than a sentence carries that record in `rejection`.
#pragma once

#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"

namespace corvex {

struct Error {
    std::string message;
    std::string detail;
    // What the front end's promise is rejected with instead of `message`;
    // empty for the plain sentence.
    std::shared_ptr<const Json> rejection;
    // The errno behind the failure, 0 when none.
    int os_errno = 0;

    Error() = default;
    explicit Error(std::string msg, std::string det = {})
        : message(std::move(msg)), detail(std::move(det)) {}

    // The operating system's text for an errno value, with its number, as
    // "No such file or directory (os error 2)".
    static Error from_errno(int err, std::string detail = {});
    // `sentence` for the person; the errno text goes into the detail.
    static Error sys(std::string sentence, int err, std::string detail = {});
    // `message` for logs and readers of the sentence; `value` for the front end.
    static Error with_rejection(std::string message, Json value);
    // The value the front end receives: `rejection`, else the message as text.
    Json rejection_value() const;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, std::string detail = {}) {
    return std::unexpected(Error(std::move(message), std::move(detail)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// "No such file or directory (os error 2)".
std::string os_error_text(int err);

// `sentence` with the system's text before its final full stop:
// "Could not save x (errno 13: Permission denied)."; unchanged for errno 0.
std::string with_os_text(std::string sentence, int err);

// A failed save of `what` for the person: "Could not save <what>" with the
// system's text when the cause has an errno, else the cause's own sentence.
Error save_failed(std::string_view what, Error cause);
// `saved` itself, or its error through `save_failed`.
inline std::expected<void, Error> save_failed(std::string_view what, std::expected<void, Error> saved) {
    if (saved) return saved;
    return std::unexpected(save_failed(what, std::move(saved).error()));
}

}  // namespace corvex

// Early return on error: `TRY(auto x, expr);` or `TRY_VOID(expr);`.
#define CORVEX_CONCAT_INNER(a, b) a##b
#define CORVEX_CONCAT(a, b) CORVEX_CONCAT_INNER(a, b)
#define CORVEX_TRY_IMPL(tmp, decl, expr)                           \
    auto tmp = (expr);                                             \
    if (!tmp) return std::unexpected(std::move(tmp).error());      \
    decl = std::move(*tmp)
#define TRY(decl, expr) CORVEX_TRY_IMPL(CORVEX_CONCAT(corvex_try_, __LINE__), decl, expr)
#define TRY_VOID(expr)                                                         \
    do {                                                                       \
        auto corvex_try_v = (expr);                                            \
        if (!corvex_try_v) return std::unexpected(std::move(corvex_try_v).error()); \
    } while (0)
