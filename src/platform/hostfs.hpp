// Where a file lives: this computer or a host (an SSH machine running the
// host file service), made from the host alias the front end sends.
#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"

namespace corvex::hostfs {

class At {
public:
    // None, blank after trimming white space, or "local": this computer.
    // Otherwise the trimmed text is the alias when it is 1 to 128 bytes of
    // ASCII letters, digits, "-", ".", "_" and "@" not starting with "-";
    // anything else fails with "invalid host".
    [[nodiscard]] static Result<At> of(const std::optional<std::string>& host);

    bool here() const { return !m_alias; }
    // The host's alias; none for this computer.
    const std::optional<std::string>& alias() const { return m_alias; }

private:
    explicit At(std::optional<std::string> alias) : m_alias(std::move(alias)) {}
    std::optional<std::string> m_alias;
};

}  // namespace corvex::hostfs
