// Helpers of the transcript tests: the hand-written JSONL fixtures, JSONL
// lines built in code, and reading a fixture into the chat model.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "session_data/transcript.hpp"
#include "support/fixtures.hpp"

namespace corvex::test {

inline std::filesystem::path transcript_fixture(const std::string& name) {
    return std::filesystem::path(CORVEX_SOURCE_DIR) / "tests/session_data/fixtures" / name;
}

// The fixture's text.
inline std::string fixture_text(const std::string& name) { return read_file(transcript_fixture(name)); }

// One transcript line of `type` with `content` (a string or blocks).
inline std::string line(const std::string& type, const std::string& uuid, const Json& content,
                        const std::string& ts = "t", Json extra = Json::object()) {
    Json doc = {{"type", type}, {"uuid", uuid}, {"timestamp", ts}, {"message", {{"content", content}}}};
    for (auto& [k, v] : extra.items()) doc[k] = v;
    return doc.dump() + "\n";
}

// A line that is no chat item, padded to about `bytes` bytes.
inline std::string filler(std::size_t bytes, int n) {
    Json doc = {{"type", "progress"}, {"uuid", "f" + std::to_string(n)}, {"data", std::string(bytes, 'z')}};
    return doc.dump() + "\n";
}

// The whole text read as a file of its own size.
inline session_data::Transcript chat_of(const std::string& text, std::size_t limit = 400, bool sidechain = false,
                                        const std::string& cwd = "/w") {
    return session_data::read_bytes(text, text.size(), cwd, "abc", limit, sidechain);
}

}  // namespace corvex::test
