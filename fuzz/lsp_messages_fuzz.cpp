// Fuzz target: one message of a language server as `Srv::on_message` takes
// it (requests of the server, diagnostics, replies), and the same text as a
// URI for `path_of` and `inside`.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "check.hpp"
#include "lsp/conn.hpp"

namespace {

class NullPipe : public corvex::lsp::Pipe {
public:
    std::expected<void, std::string> send(std::string_view) override { return {}; }
    void stop() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvex::lsp;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto path = path_of(text)) {
        FUZZ_CHECK(!path->empty() && path->front() == '/');
        if (auto rel = inside("/p", *path)) FUZZ_CHECK(!rel->empty() && rel->front() != '/' && *rel != "..");
    }
    auto msg = corvex::parse_json(text);
    if (!msg) return 0;
    Srv srv(Key{"", "/w", "rust"}, "/p", std::make_unique<NullPipe>(), [](const std::string&, const corvex::Json& p) {
        for (const auto& d : p["diagnostics"]) {
            FUZZ_CHECK(d["line"].is_number_integer() && d["line"].get<std::int64_t>() >= 0);
            FUZZ_CHECK(d["message"].get<std::string>().size() <= 4 * kMessageChars);
        }
    });
    srv.on_message(*msg);
    return 0;
}
