#include "orchestrator/orchestrator_store.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <set>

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

// The store files the loads of this process left in place without reading
// them. A save over one of them would put a fresh document where the person's
// own still lies.
class UnreadFiles {
public:
    void mark(const fs::path& file, bool unread) {
        std::lock_guard lock(m_mutex);
        if (unread) m_files.insert(file.lexically_normal());
        else m_files.erase(file.lexically_normal());
    }
    bool has(const fs::path& file) {
        std::lock_guard lock(m_mutex);
        return m_files.contains(file.lexically_normal());
    }
    // Whether a load or a save of this process looked at the file; marks it.
    bool looked(const fs::path& file) {
        std::lock_guard lock(m_mutex);
        return !m_looked.insert(file.lexically_normal()).second;
    }
    // As if nothing had looked: the next save looks again.
    void forget(const fs::path& file) {
        std::lock_guard lock(m_mutex);
        m_looked.erase(file.lexically_normal());
    }

private:
    std::mutex m_mutex;
    std::set<fs::path> m_files;
    std::set<fs::path> m_looked;
};

UnreadFiles& unread_files() {
    static UnreadFiles files;
    return files;
}

bool still_there(const fs::path& file) {
    std::error_code ec;
    auto status = fs::symlink_status(file, ec);
    // When it cannot even be looked at, it may well be there.
    return ec ? ec != std::errc::no_such_file_or_directory : fs::exists(status);
}

}  // namespace

Result<Json> validate(std::string_view text) {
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

fs::path sibling(const fs::path& workspace_file, std::string_view name) {
    return workspace_file.parent_path() / name;
}

std::string load_checked(const fs::path& file, std::size_t limit,
                         const std::function<bool(std::string_view)>& check) {
    (void)unread_files().looked(file);
    auto read = state_file::read_file(file, limit + 1);
    if (!read) {
        // Larger than any text the check could pass: damaged. A link or a
        // pipe in its place is not ours to move.
        bool moved = read.error().why == state_file::Unread::Why::TooLarge && state_file::move_aside(file).has_value();
        unread_files().mark(file, !moved);
        return {};
    }
    if (!*read) {
        unread_files().mark(file, false);
        return {};
    }
    if (!utf8::valid(**read)) {
        unread_files().mark(file, true);
        return {};
    }
    std::string text = std::move(**read);
    if (text.empty() || check(text)) {
        unread_files().mark(file, false);
        return text;
    }
    unread_files().mark(file, !state_file::move_aside(file).has_value());
    return {};
}

Status save_checked(const fs::path& file, std::string_view what, std::string_view text, std::size_t limit,
                    const std::function<bool(std::string_view)>& check) {
    // A save before any load of this process looked at the file: a regular
    // file that is not a good store (not UTF-8, failing the check, too
    // large) is set aside first instead of being replaced unseen.
    if (!unread_files().looked(file)) {
        auto read = state_file::read_file(file, limit + 1);
        // What cannot be read (no access, a pipe, a link) is not replaced
        // unseen. (A folder cannot be: the rename says so.)
        std::error_code ec;
        if (!read && read.error().why != state_file::Unread::Why::TooLarge && !fs::is_directory(file, ec)) {
            unread_files().forget(file);
            return fail(fmt::format("{} was not replaced: it could not be read, and saving now would lose what it "
                                    "holds. Make it readable or move it aside, then load it again.",
                                    what),
                        file.string());
        }
        const bool damaged = read ? *read && !(*read)->empty() && (!utf8::valid(**read) || !check(**read))
                                  : read.error().why == state_file::Unread::Why::TooLarge;
        if (damaged) {
            auto moved = state_file::move_aside(file);
            if (!moved)
                return fail(fmt::format("{} was not replaced: what it holds could not be read, and it could not be "
                                        "set aside either ({}).",
                                        what, moved.error().message),
                            file.string());
        }
    }
    if (unread_files().has(file) && still_there(file)) {
        return fail(fmt::format("{} was not replaced: it could not be read when it was loaded, and saving now would "
                                "lose what it holds. Make it readable or move it aside, then load it again.",
                                what),
                    file.string());
    }
    TRY_VOID(save_failed(what, state_file::write_atomic(file, text, {.mode = 0600})));
    unread_files().mark(file, false);
    return {};
}

std::string orchestrator_load(const fs::path& workspace_file) {
    return load_checked(sibling(workspace_file, "orchestrator.json"), kMaxLogBytes,
                        [](std::string_view text) { return validate(text).has_value(); });
}

Status orchestrator_save(const fs::path& workspace_file, std::string_view text) {
    TRY_VOID(validate(text));
    return save_checked(sibling(workspace_file, "orchestrator.json"), "orchestrator.json", text, kMaxLogBytes,
                        [](std::string_view stored) { return validate(stored).has_value(); });
}

void register_commands(command::Registry& registry) {
    registry.add("orchestrator_load", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        return Json(orchestrator_load(state->workspace_file));
    });
    registry.add("orchestrator_save", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        TRY(auto a, command::args::OrchestratorSave::read(call));
        TRY_VOID(orchestrator_save(state->workspace_file, a.json));
        return Json(nullptr);
    });
}

}  // namespace corvex::orchestrator_store
