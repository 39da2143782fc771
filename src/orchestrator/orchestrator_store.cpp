/*
 * Checks and stores one JSON document as text, and offers the same load and save steps to other
 * stores. Saving runs the text through validate() before the disk is touched; loading hands that
 * same check to the shared state-file code. The parsed document serves only the check and is then
 * dropped, so the text itself is what is stored and returned. Both commands find the file through
 * the workspace path in the call's state.
 */
#include "orchestrator/orchestrator_store.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>


#include "app_state/app_state.hpp"
#include "base/json_parse.hpp"
#include "base/state_file.hpp"
#include "base/utf8.hpp"
#include "command/args.hpp"
#include "command/registry.hpp"

namespace corvex::orchestrator_store {
namespace fs = std::filesystem;

namespace {

bool is_version_one(const Json& doc) {
    if (!doc.is_object()) return false;
    auto it = doc.find("v");
    // 1.0 and "1" are other types; -1 parses as a signed integer.
    return it != doc.end() && it->is_number_unsigned() && it->get<std::uint64_t>() == 1;
}

}  // namespace

Result<Json> validate(std::string_view text) {
    // Measured in bytes before parsing, so an oversized text costs no parse; exactly kMaxLogBytes
    // still passes.
    if (text.size() > kMaxLogBytes) return fail("The orchestrator log is too large.");
    TRY(Json doc, parse_json(text));
    if (!is_version_one(doc)) return fail("Unknown orchestrator log version.");
    auto events = doc.find("events");
    auto outbox = doc.find("outbox");
    if (events == doc.end() || !events->is_array() || outbox == doc.end() || !outbox->is_array()) {
        return fail("The orchestrator log has no event or outbox list.");
    }
    auto receipts = doc.find("receipts");
    if (receipts == doc.end() || !receipts->is_object()) return fail("The orchestrator log has no receipts.");
    return doc;
}

// Only the last component changes: "/a/b/ws.json" with "orchestrator.json" gives
// "/a/b/orchestrator.json".
fs::path sibling(const fs::path& workspace_file, std::string_view name) {
    return workspace_file.parent_path() / name;
}

state_file::StoreOptions store_options(std::size_t limit, const std::function<Status(std::string_view)>& check) {
    return {.max_bytes = limit, .check = check, .reader = state_file::Reader::Page, .name = {}};
}

Result<std::string> load_checked(const fs::path& file, std::size_t limit,
                                 const std::function<Status(std::string_view)>& check) {
    auto stored = state_file::load_store(file, store_options(limit, check));
    // These two outcomes must be errors: returned as empty text, they would look like a store that
    // was never written.
    if (stored.found == state_file::Found::SetAside || stored.found == state_file::Found::Unread)
        return fail(std::move(stored.note), file.string());
    return std::move(stored.text);
}

Status save_checked(const fs::path& file, std::string_view text, std::size_t limit,
                    const std::function<Status(std::string_view)>& check) {
    return state_file::save_store(file, text, store_options(limit, check), {.mode = 0600});
}

namespace {

Status check_log(std::string_view text) {
    TRY_VOID(validate(text));
    return {};
}

}  // namespace

Result<std::string> orchestrator_load(const fs::path& workspace_file) {
    return load_checked(sibling(workspace_file, "orchestrator.json"), kMaxLogBytes, check_log);
}

Status orchestrator_save(const fs::path& workspace_file, std::string_view text) {
    // A bad text is refused here, before save_checked() is reached, so a refused save leaves the
    // existing file as it was.
    TRY_VOID(validate(text));
    return save_checked(sibling(workspace_file, "orchestrator.json"), text, kMaxLogBytes, check_log);
}

void register_commands(command::Registry& registry) {
    registry.add("orchestrator_load", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        TRY(std::string text, orchestrator_load(state->workspace_file));
        // Wrapped as a JSON string, not parsed, so the caller receives the text with its member
        // order and spacing intact.
        return Json(std::move(text));
    });
    registry.add("orchestrator_save", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        TRY(auto a, command::args::OrchestratorSave::read(call));
        TRY_VOID(orchestrator_save(state->workspace_file, a.json));
        return Json(nullptr);
    });
}

}  // namespace corvex::orchestrator_store
