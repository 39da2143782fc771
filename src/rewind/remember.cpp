#include "rewind/remember.hpp"

namespace corvex::rewind {

void remember(const std::optional<std::string>&, const std::string&, const std::filesystem::path&, const std::string&,
              std::uint64_t) {}

}  // namespace corvex::rewind
