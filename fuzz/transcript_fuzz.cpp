// The transcript readers: any bytes as the tail of a Claude Code transcript
// turn into chat without failing, within the item limit, and every result
// can be written as JSON (so every text taken from the bytes stays UTF-8);
// the text helpers and result summaries take any text; and the incremental
// tool-result scan gives the same results whether the file grew in one step
// or in two.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "check.hpp"
#include "session_data/artifacts.hpp"
#include "session_data/chat_text.hpp"
#include "session_data/tool_results.hpp"
#include "session_data/transcript.hpp"

namespace {

using namespace corvex;
namespace fs = std::filesystem;

// A new name for every run: the scan cache keeps the state of each path.
fs::path scratch(const char* name) {
    static std::uint64_t run = 0;
    return fs::temp_directory_path() /
           ("corvex-transcript-fuzz-" + std::to_string(::getpid()) + "-" + std::to_string(++run) + "-" + name);
}

void write(const fs::path& p, std::string_view bytes, bool append) {
    std::ofstream out(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> ids_of(const std::vector<tool_results::Handle>& handles) {
    std::vector<std::string> out;
    for (const auto& h : handles) out.push_back(h.id + "/" + std::to_string(h.size) + "/" + h.summary);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t limit = 1 + data[0] % 16;
    const bool sidechain = data[0] & 0x80;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    // As the whole file, and as a window that starts inside it.
    for (std::uint64_t file_size : {static_cast<std::uint64_t>(bytes.size()), static_cast<std::uint64_t>(bytes.size()) + 7}) {
        auto t = session_data::read_bytes(bytes, file_size, "/w", "abc", limit, sidechain);
        FUZZ_CHECK(t.items.size() <= limit);
        for (const auto& item : t.items) {
            if (item.kind == "work")
                FUZZ_CHECK(item.tools.size() == item.ids.size() && item.ids.size() == item.notes.size() &&
                           item.notes.size() == item.results.size());
        }
        for (const auto& m : t.media) FUZZ_CHECK(m.at < t.items.size());
        (void)session_data::to_json(t).dump();  // throws, and so fails, on text that is not UTF-8
    }

    const std::string text = utf8::lossy(bytes);
    FUZZ_CHECK(utf8::valid(session_data::step_note(text)));
    FUZZ_CHECK(utf8::valid(tool_results::summary(text)));
    (void)session_data::unwrap_pasted(text);
    (void)session_data::incoming(text);
    (void)tool_results::archive_id(text);
    (void)session_data::added_diff("f", bytes);

    // The scan in one step and in two gives the same results.
    const fs::path whole = scratch("whole"), parts = scratch("parts");
    write(whole, bytes, false);
    const std::size_t cut = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
    write(parts, bytes.substr(0, cut), false);
    (void)tool_results::handles_at(parts);
    write(parts, bytes.substr(cut), true);
    FUZZ_CHECK(ids_of(tool_results::handles_at(parts)) == ids_of(tool_results::handles_at(whole)));
    (void)session_data::touched_at(whole, "/w");
    std::error_code ec;
    fs::remove(whole, ec);
    fs::remove(parts, ec);
    return 0;
}
