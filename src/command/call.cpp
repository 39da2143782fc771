#include "command/call.hpp"
#include "base/utf8.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>

#include "base/base64.hpp"
#include "base/json_parse.hpp"
#include "base/json_raw.hpp"
#include "base/nul_text.hpp"

namespace corvex::command {

namespace {

// Lives for the whole process: reader threads may ask about a host at exit.
struct LiveHosts {
    std::mutex mutex;
    std::condition_variable cv;
    std::map<const Host*, int> alive;  // host -> calls in flight; guarded by mutex
};

LiveHosts& live_hosts() {
    static auto* hosts = new LiveHosts;
    return *hosts;
}

}  // namespace

Host::Host() {
    auto& h = live_hosts();
    std::lock_guard lock(h.mutex);
    h.alive[this] = 0;
}

Host::Host(const Host&) : Host() {}

Host::~Host() { retire(); }

void Host::retire() noexcept {
    auto& h = live_hosts();
    std::unique_lock lock(h.mutex);
    auto it = h.alive.find(this);
    if (it == h.alive.end()) return;
    h.cv.wait(lock, [&] { return it->second == 0; });
    h.alive.erase(it);
}

bool with_live_host(Host* host, const std::function<void(Host&)>& fn) {
    if (!host) return false;
    auto& h = live_hosts();
    {
        std::lock_guard lock(h.mutex);
        auto it = h.alive.find(host);
        if (it == h.alive.end()) return false;
        ++it->second;
    }
    struct Done {
        LiveHosts& h;
        Host* host;
        ~Done() {
            std::lock_guard lock(h.mutex);
            if (auto it = h.alive.find(host); it != h.alive.end()) --it->second;
            h.cv.notify_all();
        }
    } done{h, host};
    fn(*host);
    return true;
}

void Host::request_exit(int code) {
    std::fprintf(stderr, "[host] the application was asked to end with code %d; this host has no application to end\n",
                 code);
}

namespace {
std::atomic<testing::EventObserver> g_event_observer{nullptr};
}  // namespace

void testing::observe_events(EventObserver observer) noexcept { g_event_observer.store(observer); }

// The observer sees an event after the host has it, so that watching costs
// the host's own order and timing nothing.
void Host::emit(Event event, const Json& payload) {
    deliver(event, payload);
    if (auto observe = g_event_observer.load(std::memory_order_relaxed)) observe(event, payload);
}

void Host::emit_written(Event event, std::string text) {
    auto observe = g_event_observer.load(std::memory_order_relaxed);
    std::optional<Json> payload;
    if (observe) payload = parse_json(text).value_or(Json());
    deliver_written(event, std::move(text));
    if (observe) observe(event, *payload);
}

void Host::deliver_written(Event event, std::string text) {
    auto payload = parse_json(text);
    deliver(event, payload ? *payload : Json());
}

void Host::emit_output(const std::string& id, std::string_view bytes, std::shared_ptr<void> receipt) {
    Json payload = Json::object();
    payload["id"] = id;
    payload["data"] = base64::encode(bytes);
    emit("pty-output", payload);
    receipt.reset();
}

void Host::emit_echo(const std::string& id, std::string_view bytes, std::shared_ptr<void> receipt) {
    emit_output(id, bytes, std::move(receipt));
}

std::string describe_json_value(const Json& v) {
    switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: {
        // A float that happens to be whole still reads as a float: "7.0", not "7".
        std::string text = fmt::format("{}", v.get<double>());
        if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
        return fmt::format("floating point `{}`", text);
    }
    case Json::value_t::string:
        return fmt::format("string {}", Json(utf8::shortened(v.get_ref<const std::string&>())).dump(
                                            -1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
    }
}

Result<std::shared_ptr<AppState>> Call::state() const {
    if (!m_state) {
        return fail(fmt::format("state not managed for field `state` on command `{}`. You must call "
                                "`.manage()` before using this command",
                                m_name));
    }
    return m_state;
}

const Json* payload_json(const Payload& payload) {
    if (const auto* value = std::get_if<Json>(&payload)) return value;
    if (const auto* given = std::get_if<JsonText>(&payload)) return &given->value;
    return nullptr;
}

namespace {

// What an argument of this name is, when it names a folder or a path.
std::optional<std::string_view> call_path_noun(std::string_view key) {
    static constexpr std::string_view kFolders[] = {"cwd", "cwds", "rcwd", "root", "roots", "projectRoot", "dir",
                                                    "folder", "remote_root"};
    static constexpr std::string_view kPaths[] = {"path", "paths", "hostPath", "file", "files", "dest"};
    for (auto name : kFolders)
        if (key == name) return "folder";
    for (auto name : kPaths)
        if (key == name) return "path";
    return std::nullopt;
}

// A folder or path reaches the system as a C string, which ends at the
// first NUL, while caches, answers and type checks would use the whole text;
// so such a text is refused as it comes in, before anything uses it.
Status call_nul_free(const Json& value, std::string_view noun) {
    if (value.is_string()) return nul_free(value.get_ref<const std::string&>(), noun);
    if (value.is_array()) {
        for (const Json& item : value)
            if (item.is_string()) TRY_VOID(nul_free(item.get_ref<const std::string&>(), noun));
    }
    return {};
}

// The same for the members of records inside an argument (a session's
// `cwd`, a target's `root`): they reach the system as well. Bounded as the
// parser is: a value built in the process (not parsed from outside text) may
// be nested deeper, and following it without end would overflow the stack.
Status call_nul_free_nested(const Json& value, std::size_t depth = 1) {
    if (depth >= kJsonDepthLimit)
        return fail(fmt::format("The JSON text is nested deeper than {} levels.", kJsonDepthLimit));
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (auto noun = call_path_noun(it.key())) TRY_VOID(call_nul_free(it.value(), *noun));
            if (it->is_structured()) TRY_VOID(call_nul_free_nested(it.value(), depth + 1));
        }
    } else if (value.is_array()) {
        for (const Json& item : value)
            if (item.is_structured()) TRY_VOID(call_nul_free_nested(item, depth + 1));
    }
    return {};
}

}  // namespace

Result<const Json*> Call::find(std::string_view key, bool required) const {
    const Json* args = payload_json(m_payload);
    if (!args) {
        return invalid(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                        m_name, key));
    }
    const Json& doc = *args;
    if (doc.is_object()) {
        auto it = doc.find(std::string(key));
        if (it != doc.end()) {
            if (auto noun = call_path_noun(key)) TRY_VOID(call_nul_free(*it, *noun));
            if (it->is_structured()) TRY_VOID(call_nul_free_nested(*it));
            return &*it;
        }
    }
    if (required) return invalid(key, fmt::format("command {} missing required key {}", m_name, key));
    // Arguments that are not a map are refused by a command that reads only
    // optional keys as well, not read as if none were given.
    if (!doc.is_object() && !doc.is_null())
        return invalid(key, fmt::format("invalid type: {}, expected a map", describe_json_value(doc)));
    return static_cast<const Json*>(nullptr);
}

Result<Json> Call::member_as_written(std::string_view key) const {
    TRY(const Json* member, find(key, /*required=*/true));
    const auto* given = std::get_if<JsonText>(&m_payload);
    if (!given) return *member;
    const auto written = json_raw::member(given->text, key);
    if (!written) return *member;  // text and value disagree: the value is what the call holds
    auto strict = parse_json_strict(*written);
    if (!strict) return invalid(key, strict.error());
    return std::move(*strict);
}

Result<void> Call::as_declared(std::string_view key, const std::string& type, ArgRead read) const {
    if (auto fault = against_declaration(m_name, key, type, read)) return fail(std::move(*fault));
    return {};
}

std::unexpected<Error> Call::invalid(std::string_view key, const std::string& reason) const {
    return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, m_name, reason));
}

}  // namespace corvex::command
