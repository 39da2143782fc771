// Fuzz target: the readers of the companion's answers in the context and
// intel operations (command output, error texts, tool texts, capabilities
// documents, route and refusal documents) and of the front end's arguments.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_parse.hpp"
#include "companion/cloud_doc.hpp"
#include "gateway/context.hpp"
#include "gateway/intel.hpp"
#include "gateway/refusal.hpp"

// Text readers run first on the raw bytes, then the document readers run on one JSON value if the
// bytes yield one. No result is compared with anything: a run fails only through a crash, a
// sanitizer report or an uncaught exception. The dump calls are part of that test, since they use
// the strict handler and throw when an answer holds a string that is not valid UTF-8.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvex;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The fixed entry carries both category, key and value and the from and to pair, so one object
    // serves all the actions below and only the other side of each proof varies.
    const Json entry = Json::parse(R"({"category":"c","key":"k","value":"v","from":"a/b","to":"c/d"})");

    (void)context::first_line(text);
    (void)intel::first_line(text);
    (void)intel::json_line(text);
    (void)intel::part(text, 80);
    (void)intel::text(text, 2000);
    (void)context::priority_value(text);
    (void)context::target_rest("/w/app", text);
    (void)context::short_ref(text);
    (void)intel::tool_proof("remember", entry, text);
    (void)intel::tool_proof("remove", entry, text);
    (void)context::cli_reply(true, instance::Ran{false, std::string(text), std::string(text)});

    // parse_json is tried only when json_doc gives nothing, so text that either of them accepts
    // reaches the document readers.
    std::optional<Json> doc = cloud::json_doc(text);
    if (!doc) {
        if (auto parsed = parse_json(text)) doc = std::move(*parsed);
    }
    // This asks whether a value is held, not what it is: a held JSON null would still enter.
    if (doc) {
        (void)refusal::refused(*doc, "").dump();
        (void)intel::local_doc(doc);
        (void)intel::result_text(*doc);
        (void)intel::verb_via(*doc, "knowledge", "remember");
        (void)intel::via_for(&*doc);
        (void)intel::write_ways(&*doc).dump();
        (void)intel::caps_answer(*doc, true).dump();
        (void)intel::tool_listed(&*doc, "ctx_search");
        (void)context::offered("overlays.list", &*doc, {});
        (void)context::answer(*doc, "session.cost", context::Way::Cli).dump();
        (void)context::receipt_of("s", *doc).dump();
        (void)context::removal_result(*doc, context::Way::Service);
        for (const char* action : {"remember", "edit", "relate", "remove"}) {
            (void)intel::route_proof(action, entry, *doc);
            (void)intel::entry_of(action, *doc);
        }
        (void)intel::read_args("ctx_provider", *doc, "/w/app");
        (void)intel::read_args("ctx_compose", *doc, "/w/app");
        (void)intel::checked(*doc);
    }
    return 0;
}
