// A desktop that records what would have been opened, revealed or browsed,
// for the work behind opening commands. Each operation answers `answer`.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/desktop.hpp"

namespace corvex::test {

class RecordingDesktop final : public platform::Desktop {
public:
    // Each call as "<operation> <argument>", in order.
    std::vector<std::string> calls;
    Status answer = {};

    Status open_url(std::string_view url) override { return note("open_url", std::string(url)); }
    Status open(const std::filesystem::path& path) override { return note("open", path.string()); }
    Status open_as_text(const std::filesystem::path& path) override { return note("open_as_text", path.string()); }
    Status reveal(const std::filesystem::path& path) override { return note("reveal", path.string()); }

private:
    Status note(const char* what, const std::string& arg) {
        calls.push_back(std::string(what) + " " + arg);
        return answer;
    }
};

}  // namespace corvex::test
