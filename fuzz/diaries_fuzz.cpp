// Fuzz target: the agent diaries as the companion may have left them: any
// bytes as one diary file read from disk, and any JSON as a diary document.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "bus/bus_coord.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvex;
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto doc = parse_json(text)) {
        if (auto row = bus_coord::diary_row(*doc)) {
            FUZZ_CHECK(row->size() == 5);
            FUZZ_CHECK(!(*row)["agent_id"].get<std::string>().empty());
            FUZZ_CHECK((*row)["entries"].size() <= 100);
            for (const Json& e : (*row)["entries"]) FUZZ_CHECK(e["content"].get<std::string>().size() <= 4000 * 4);
        }
    }
    char dir[] = "/tmp/diaries-fuzz-XXXXXX";
    if (!::mkdtemp(dir)) return 0;
    const std::filesystem::path file = std::filesystem::path(dir) / "d.json";
    if (FILE* f = std::fopen(file.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        const Json got = bus_coord::diaries_in(dir);
        FUZZ_CHECK(got["ok"] == true);
        FUZZ_CHECK(got["diaries"].size() <= 1);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
