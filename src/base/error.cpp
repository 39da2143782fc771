#include "base/error.hpp"

#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace corvex {

std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, err);
}

Error Error::from_errno(int err, std::string detail) {
    Error e(os_error_text(err), std::move(detail));
    e.os_errno = err;
    return e;
}

Error Error::sys(std::string sentence, int err, std::string detail) {
    std::string det = os_error_text(err);
    if (!detail.empty()) det = detail + ": " + det;
    Error e(std::move(sentence), std::move(det));
    e.os_errno = err;
    return e;
}

std::string with_os_text(std::string sentence, int err) {
    if (err == 0) return sentence;
    char buf[256];
    const char* text = strerror_r(err, buf, sizeof buf);
    const bool stop = !sentence.empty() && sentence.back() == '.';
    if (stop) sentence.pop_back();
    return fmt::format("{} (errno {}: {}){}", sentence, err, text, stop ? "." : "");
}

Error save_failed(std::string_view what, Error cause) {
    if (cause.os_errno == 0) return cause;
    Error e(with_os_text(fmt::format("Could not save {}.", what), cause.os_errno), std::move(cause.detail));
    e.os_errno = cause.os_errno;
    return e;
}

Error Error::with_rejection(std::string message, Json value) {
    Error e(std::move(message));
    e.rejection = std::make_shared<const Json>(std::move(value));
    return e;
}

Json Error::rejection_value() const { return rejection ? *rejection : Json(message); }

}  // namespace corvex
