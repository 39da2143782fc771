/*
 * Extracts MCP server names from Claude's JSON configuration and caches the latest result.
 * `mcp_names` compares path and modification time with one shared slot and, on a mismatch, reads
 * the file and has `names_of` run the event-driven `NamesReader` over it. The mutex covers only
 * looking at and replacing the slot, not the file access. Results are shared and immutable, so a
 * caller may keep one after the slot has moved on. `claude_config_dir` stands apart and resolves
 * the configuration folder from the environment.
 */
#include "attach/claude_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/state_file.hpp"
#include "base/unique_fd.hpp"
#include "platform/platform.hpp"
#include "platform/shellenv.hpp"

namespace corvex::attach {

namespace fs = std::filesystem;

namespace {

// The file also keeps every project's history, so it can grow large; past
// this it is not read at all.
constexpr std::uintmax_t kMaxBytes = 256ull << 20;

// `stamp` is none when the path could not be examined, for example because the file is absent;
// that outcome is cached as well.
struct Slot {
    fs::path path;
    std::optional<struct timespec> stamp;
    std::shared_ptr<const McpNames> names;
};

// Allocated once and not destroyed, like the slot below, so a thread still running during exit can
// use both.
std::mutex& slot_lock() {
    static auto* m = new std::mutex;
    return *m;
}
std::optional<Slot>& slot() {
    static auto* s = new std::optional<Slot>;
    return *s;
}

// Two missing stamps are equal, so a file that stays absent is answered from the slot.
bool same_stamp(const std::optional<struct timespec>& a, const std::optional<struct timespec>& b) {
    if (!a || !b) return !a && !b;
    return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

// Collects the names at the depths that matter and skips everything else
// without building values.
class NamesReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    McpNames names;
    bool bad = false;

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool string(string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }
    bool start_object(std::size_t) override {
        if (!container(true)) return false;
        // The role chosen by the preceding key becomes the role of the new frame and decides how
        // the keys inside it are read.
        m_stack.push_back(Frame{true, m_role, {}});
        return true;
    }
    bool end_object() override {
        // `m_role` needs no restoring: in an object the next key sets it before any value, and in
        // an array it does not count.
        m_stack.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (!container(false)) return false;
        m_stack.push_back(Frame{false, Role::Other, {}});
        return true;
    }
    bool end_array() override {
        m_stack.pop_back();
        return true;
    }
    bool key(string_t& k) override {
        Frame& f = m_stack.back();
        m_role = Role::Other;
        switch (f.role) {
        case Role::Top:
            if (k == "mcpServers") m_role = Role::UserServers;
            else if (k == "projects") m_role = Role::Projects;
            break;
        // The key is itself a server's name. Its value keeps the role Other, so its contents are
        // skipped and may have any type.
        case Role::UserServers: names.user_names.insert(k); break;
        case Role::Projects:
            m_role = Role::Project;
            // Remembered for the server names two levels down. Projects do not nest, so one string
            // is enough.
            m_project = k;
            // The lookup alone creates the entry, so a project without servers is listed with an
            // empty set.
            names.local_names[k];
            break;
        case Role::Project:
            if (k == "mcpServers") m_role = Role::ProjectServers;
            break;
        case Role::ProjectServers: names.local_names[m_project].insert(k); break;
        case Role::Other: return true;
        }
        // Server names and project paths are exempt: given twice, they simply merge into the same
        // set.
        if ((f.role == Role::Top || f.role == Role::Project) && m_role != Role::Other) {
            // A recognised key given twice makes the file unreadable.
            if (!f.seen.insert(k).second) return fail();
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return fail(); }

private:
    // A frame's role says what its keys mean, while `m_role` says what the next value is. In
    // {"mcpServers": {"x": {}}} the outer frame is Top, the key sets UserServers, the inner frame
    // takes that role, and "x" is recorded as a user name.
    enum class Role { Top, UserServers, Projects, Project, ProjectServers, Other };
    struct Frame {
        bool object;
        Role role;
        std::set<std::string> seen;
    };

    bool fail() {
        bad = true;
        return false;
    }
    // A value in the place of a recognised key must be an object.
    bool scalar() {
        if (m_stack.empty()) return fail();  // the document must be an object
        // Array elements pass, whatever `m_role` holds.
        if (m_stack.back().object && m_role != Role::Other) return fail();
        return true;
    }
    bool container(bool object) {
        if (m_stack.empty()) {
            if (!object) return fail();
            m_role = Role::Top;
            return true;
        }
        if (!m_stack.back().object) {
            m_role = Role::Other;
            return true;
        }
        if (m_role != Role::Other && !object) return fail();
        return true;
    }

    std::vector<Frame> m_stack;
    Role m_role = Role::Top;
    std::string m_project;
};

}  // namespace

fs::path claude_json_path() {
    auto dir = platform::env_text("CLAUDE_CONFIG_DIR");
    // "/c" gives "/c/.claude.json"; an unset, empty or relative value falls back to the home
    // folder.
    if (dir && dir->starts_with('/')) return fs::path(*dir) / ".claude.json";
    return platform::home() / ".claude.json";
}

std::optional<McpNames> names_of(std::string_view text) {
    // The library would skip a byte order mark by itself, so refusing such a file takes this
    // explicit test.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    NamesReader reader;
    bool ok = false;
    try {
        // The last argument asks for strict parsing: anything but white space after the document
        // is an error.
        ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok || reader.bad) return std::nullopt;
    return std::move(reader.names);
}

std::shared_ptr<const McpNames> mcp_names(const fs::path& path) {
    static const auto empty = std::make_shared<const McpNames>();
    std::optional<struct timespec> stamp;
    struct stat st {};
    // Taken before the file is read. If the file changes in between, the older stamp is stored,
    // the next call sees a mismatch and reads again.
    if (::stat(path.c_str(), &st) == 0) stamp = st.st_mtim;
    {
        std::lock_guard lock(slot_lock());
        if (slot() && slot()->path == path && same_stamp(slot()->stamp, stamp)) return slot()->names;
    }
    std::shared_ptr<const McpNames> names = empty;
    // O_NONBLOCK keeps the open from hanging on a named pipe. The type is then checked on the
    // descriptor, so the file examined is the one read.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat opened {};
    std::optional<std::string> text;
    if (fd.valid() && ::fstat(fd.get(), &opened) == 0 && S_ISREG(opened.st_mode)) {
        if (auto bytes = state_file::read_all(fd.get(), kMaxBytes)) text = std::move(*bytes);
    }
    // Without text (no file, not a regular one, or a failed read) the empty set is cached; text
    // that does not parse leaves the slot as it was.
    if (text) {
        auto parsed = names_of(*text);
        if (!parsed) {
            // Claude may be rewriting it: keep what this path gave before, read again next time.
            std::lock_guard lock(slot_lock());
            if (slot() && slot()->path == path) return slot()->names;
            return empty;
        }
        names = std::make_shared<const McpNames>(std::move(*parsed));
    }
    std::lock_guard lock(slot_lock());
    // There is a single slot, so calls that alternate between two paths read a file each time.
    slot() = Slot{path, stamp, names};
    return names;
}

// Looks at user-level servers only; a "cor-vex" listed under a project does not count.
bool user_has_cor_vex(const fs::path& path) { return mcp_names(path)->user_names.contains("cor-vex"); }

}  // namespace corvex::attach

namespace corvex::hooks {

std::filesystem::path claude_config_dir() {
    // A relative value would name a folder relative to wherever the app runs.
    if (auto login = shellenv::login_env_ready()) {
        if (auto it = login->find("CLAUDE_CONFIG_DIR"); it != login->end()) {
            // Once the login environment has the variable, it alone decides: a relative value
            // there leads to the default folder, and the process's own value is not consulted.
            if (it->second.starts_with('/')) return it->second;
            return platform::home() / ".claude";
        }
    }
    auto dir = platform::env_text("CLAUDE_CONFIG_DIR");
    if (dir && dir->starts_with('/')) return *dir;
    return platform::home() / ".claude";
}

}  // namespace corvex::hooks
