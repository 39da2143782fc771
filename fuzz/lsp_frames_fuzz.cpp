// Fuzz target: a language server's output as the frame reader sees it, read
// in pieces of varying size (headers and bodies cross reads), with every body
// handed to a server record as its reader would.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "check.hpp"
#include "lsp/conn.hpp"

namespace {

// Takes every reply the server record writes; never fails.
class ParsingPipe : public corvex::lsp::Pipe {
public:
    std::expected<void, std::string> send(std::string_view body) override {
        FUZZ_CHECK(corvex::parse_json(body).has_value());
        return {};
    }
    void stop() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvex::lsp;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::size_t pos = 0;
    std::size_t step = size ? (data[0] % 13) + 1 : 1;
    FrameReader reader([&](char* buf, std::size_t n) -> long {
        const std::size_t take = std::min({n, step, bytes.size() - pos});
        std::memcpy(buf, bytes.data() + pos, take);
        pos += take;
        step = step % 13 + 1;
        return static_cast<long>(take);
    });
    auto srv = std::make_shared<Srv>(Key{"", "/w", "rust"}, "/p", std::make_unique<ParsingPipe>(),
                                     [](const std::string& name, const corvex::Json& payload) {
                                         FUZZ_CHECK(name == "lsp-diagnostics");
                                         FUZZ_CHECK(payload["diagnostics"].size() <= kDiagnosticsMax);
                                         const std::string path = payload["path"];
                                         FUZZ_CHECK(!path.empty() && path.front() != '/');
                                     });
    for (;;) {
        auto body = reader.next();
        if (!body) break;
        FUZZ_CHECK(body->size() <= kFrameMax);
        if (auto msg = corvex::parse_json(*body)) srv->on_message(*msg);
    }
    return 0;
}
