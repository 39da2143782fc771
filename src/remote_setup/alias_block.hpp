// The ssh alias block in the person's ~/.ssh/config: shown first, appended
// under the file's lock (the file changes only by the block), proved with
// `ssh -G` and undone when an earlier block overrides it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvex::remote_setup {

[[nodiscard]] std::expected<std::string, std::string> alias_lines(std::string_view alias, std::string_view host,
                                                                  std::string_view user, std::uint16_t port,
                                                                  const std::optional<std::string>& key);

// Writes the block and proves it; answers the alias, or a sentence.
[[nodiscard]] std::expected<std::string, std::string> alias_write(std::string_view alias, std::string_view host,
                                                                  std::string_view user, std::uint16_t port,
                                                                  const std::optional<std::string>& key);

}  // namespace corvex::remote_setup
