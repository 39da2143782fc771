// Fuzz target: what moving work reads from a side's scripts: the state
// script's sections and a transcript probe's first line and tail.
#include "check.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host_moves/remote_move.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvex::remote_move;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    Run run{true, std::string(bytes), std::string(bytes.substr(0, bytes.size() / 2))};
    if (auto side = parse_state(run)) {
        if (auto* st = std::get_if<State>(&*side)) {
            for (const auto* id : {&st->head, &st->htree, &st->itree, &st->wtree}) FUZZ_CHECK(!*id || oid_ok(**id));
            FUZZ_CHECK(st->short_form().size() <= 32);
        }
    }
    const std::string_view source = bytes.substr(bytes.size() / 3);
    if (auto plan = read_probe(run, source, "the host's transcript")) {
        if (plan->kind == TxPlan::Kind::Append) FUZZ_CHECK(plan->from + plan->bytes == source.size());
        if (plan->kind == TxPlan::Kind::New) FUZZ_CHECK(plan->bytes == source.size());
        (void)plan->to_json().dump();
    }
    return 0;
}
