/*
 * Checks the reminder document and carries its text between the command registry and the file
 * beside the workspace. Both directions meet the rules of validate: schedule_save applies them to
 * the incoming text, and check_schedule hands them to the store for loading and saving. The parsed
 * document is dropped after the check and the text itself is passed on. No state is kept here; the
 * workspace path comes from the state of each call.
 */
#include "orchestrator/schedule.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "base/json_parse.hpp"
#include "base/utf8.hpp"
#include "command/args.hpp"
#include "command/registry.hpp"
#include "orchestrator/orchestrator_store.hpp"

namespace corvex::schedule {
namespace fs = std::filesystem;

namespace {

// Null when `obj` is no object or lacks the key, so callers may pass unchecked values. The pointer
// refers into `obj`.
const Json* member(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

Status check_reminder(const Json& r) {
    const Json* id = member(r, "id");
    // The limit counts bytes, not characters: an id of 33 two-byte letters is 66 bytes and fails.
    if (!id || !id->is_string() || id->get_ref<const std::string&>().empty() ||
        id->get_ref<const std::string&>().size() > kMaxIdBytes) {
        return fail("A reminder has no valid id.");
    }
    const std::string& name = id->get_ref<const std::string&>();
    const Json* text = member(r, "text");
    if (!text || !text->is_string()) return fail("A reminder has no text.");
    // Parsed JSON strings are UTF-8, so this counts scalar values.
    if (utf8::count(text->get_ref<const std::string&>()) > kMaxTextChars) {
        return fail(fmt::format("Reminder {}: the text is too long.", utf8::shortened(name)));
    }
    const Json* owner = member(r, "owner");
    if (!owner || !owner->is_string() || owner->get_ref<const std::string&>().empty()) {
        return fail(fmt::format("Reminder {} has no owner.", utf8::shortened(name)));
    }
    // Presence counts: a null value is present.
    if ((member(r, "when") != nullptr) == (member(r, "on") != nullptr)) {
        // With only `when` the sides are true and false, and the reminder passes; with both or
        // neither they are equal and it fails.
        return fail(fmt::format("Reminder {} needs exactly one of a time or an event.", utf8::shortened(name)));
    }
    return {};
}

}  // namespace

Result<Json> validate(std::string_view text) {
    if (text.size() > kMaxScheduleBytes) return fail("The schedule is too large.");
    TRY(Json doc, parse_json(text));
    const Json* v = member(doc, "v");
    // The parsed number must be an unsigned integer: 1 passes, while 1.0, -1 and "1" do not.
    if (!v || !v->is_number_unsigned() || v->get<std::uint64_t>() != 1) return fail("Unknown schedule version.");
    const Json* triggers = member(doc, "triggers");
    if (!triggers || !triggers->is_array()) return fail("The schedule has no trigger list.");
    if (triggers->size() > kMaxReminders) return fail(fmt::format("At most {} reminders.", kMaxReminders));
    // Stops at the first reminder that fails. An empty list passes.
    for (const Json& r : *triggers) TRY_VOID(check_reminder(r));
    return doc;
}

namespace {

Status check_schedule(std::string_view text) {
    TRY_VOID(validate(text));
    return {};
}

}  // namespace

Result<std::string> schedule_load(const fs::path& workspace_file) {
    return orchestrator_store::load_checked(orchestrator_store::sibling(workspace_file, "schedule.json"),
                                            kMaxScheduleBytes, check_schedule);
}

Status schedule_save(const fs::path& workspace_file, std::string_view text) {
    // Checked before the store is called, so a text that breaks a rule returns its sentence
    // without reaching the file.
    TRY_VOID(validate(text));
    return orchestrator_store::save_checked(orchestrator_store::sibling(workspace_file, "schedule.json"), text,
                                            kMaxScheduleBytes, check_schedule);
}

void register_commands(command::Registry& registry) {
    registry.add("schedule_load", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        TRY(std::string text, schedule_load(state->workspace_file));
        // Wrapped as one JSON string, so the caller receives the stored text and not a
        // re-serialised document.
        return Json(std::move(text));
    });
    registry.add("schedule_save", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        TRY(auto a, command::args::ScheduleSave::read(call));
        TRY_VOID(schedule_save(state->workspace_file, a.json));
        return Json(nullptr);
    });
}

}  // namespace corvex::schedule
