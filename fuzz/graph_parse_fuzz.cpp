// Fuzz target: the relations graph reader on whatever the companion prints
// (standard output before the first NUL byte, standard error after it; the
// first byte's low bit is the run's success).
#include "check.hpp"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "graph/reader.hpp"

// The input is cut into a success flag, an output text and an error text, and the single document
// that graph::parse makes of them is then walked. Nodes are checked before edges because the edge
// checks look up the ids gathered from the nodes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvex;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // For example, the bytes 1{} then NUL then x give success (0x31 is odd), output {} and error
    // x. Empty input counts as a failed run with both texts empty; front and remove_prefix must
    // not be called on it.
    const bool success = !bytes.empty() && (bytes.front() & 1) != 0;
    if (!bytes.empty()) bytes.remove_prefix(1);
    const std::size_t nul = bytes.find('\0');
    // Without a NUL, nul is npos and substr takes all the rest as output.
    const std::string_view out = bytes.substr(0, nul);
    const std::string_view err = nul == std::string_view::npos ? std::string_view() : bytes.substr(nul + 1);

    const Json doc = graph::parse(success, out, err, "req/id");
    FUZZ_CHECK(doc.is_object() && doc["ok"].is_boolean() && doc["nodes"].is_array() && doc["edges"].is_array());
    FUZZ_CHECK(doc["nodes"].size() <= graph::kMaxNodes && doc["edges"].size() <= graph::kMaxEdges);
    if (doc["ok"] == false) {
        const std::string reason = doc["reason"].get<std::string>();
        FUZZ_CHECK(utf8::valid(reason) && utf8::count(reason) <= graph::kReasonChars);
    }
    std::set<std::string> ids;
    for (const Json& n : doc["nodes"]) {
        const std::string label = n["label"].get<std::string>();
        FUZZ_CHECK(!label.empty() && utf8::count(label) <= graph::kLabelChars);
        // insert reports false for an id already in the set, so two nodes sharing an id fail here.
        FUZZ_CHECK(ids.insert(n["id"].get<std::string>()).second);
    }
    // Unless the answer has a missing key, the root must be the first node, not just one of them.
    if (doc["ok"] == true && !doc.contains("missing")) FUZZ_CHECK(doc["nodes"][0]["id"] == doc["root"]);
    for (const Json& e : doc["edges"]) {
        // No edge may join a node to itself, and both ends must be listed nodes.
        FUZZ_CHECK(e["from"] != e["to"]);
        FUZZ_CHECK(ids.contains(e["from"].get<std::string>()) && ids.contains(e["to"].get<std::string>()));
    }
    (void)doc.dump();
    (void)graph::one_line(out, 7);
    return 0;
}
