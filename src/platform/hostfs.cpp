/*
 * Turns optional host text into an `At`, either this computer or a checked alias.
 */
#include "platform/hostfs.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace corvex::hostfs {

Result<At> At::of(const std::optional<std::string>& host) {
    if (!host) return At(std::nullopt);
    // Text that is not valid UTF-8 skips the trim and then fails the ASCII test below, as it must
    // hold a byte outside the allowed set.
    const std::string_view alias = utf8::valid(*host) ? utf8::trim(*host) : std::string_view(*host);
    if (alias.empty() || alias == "local") return At(std::nullopt);
    const bool ok = alias.size() <= 128 && alias.front() != '-' &&
                    std::all_of(alias.begin(), alias.end(), [](char c) {
                        return text::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '@';
                    });
    if (!ok) return fail("invalid host");
    return At(std::string(alias));
}

}  // namespace corvex::hostfs
