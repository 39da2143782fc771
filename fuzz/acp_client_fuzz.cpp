// Fuzz target: what the companion prints for the protocol client's file and
// terminal calls (its answer line, the write proof, a terminal's output
// lines kept within a small limit) and the shell text of an agent's
// terminal command as the Orchestrator's rule splits it.
#include "check.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "acp/client_calls.hpp"
#include "acp/queen_rules.hpp"
#include "acp/terminals.hpp"
#include "acp/wire.hpp"
#include "base/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvex::acp;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    auto answer = read_client_answer(bytes, corvex::process::ExitStatus{.code = 0, .signal = 0});
    if (answer) (void)write_proof(*answer, "/nonexistent/a.txt", 12);

    ClientTerm term("term-1", 64, std::nullopt);
    LineSplitter lines(4096);
    auto on_line = [&](std::string_view line) {
        if (!corvex::utf8::valid(line)) return;
        (void)term.client_line(line);
        const TermOut out = term.snapshot();
        FUZZ_CHECK(out.output.size() <= 64 && corvex::utf8::valid(out.output));
    };
    lines.feed(bytes, on_line);
    lines.finish(on_line);

    const std::string text(bytes.substr(0, 4096));
    (void)corvex::queen_agent::judge_command({"/bin/sh", "-c", text});
    return 0;
}
