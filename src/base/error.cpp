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
    return Error(os_error_text(err), std::move(detail));
}

Error Error::sys(std::string sentence, int err, std::string detail) {
    std::string det = os_error_text(err);
    if (!detail.empty()) det = detail + ": " + det;
    return Error(std::move(sentence), std::move(det));
}

Error Error::with_rejection(std::string message, Json value) {
    Error e(std::move(message));
    e.rejection = std::make_shared<const Json>(std::move(value));
    return e;
}

Json Error::rejection_value() const { return rejection ? *rejection : Json(message); }

}  // namespace corvex
