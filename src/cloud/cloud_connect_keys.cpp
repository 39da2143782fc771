// Binding this computer's signing keys inside the sign-in (see the header).
#include "cloud/cloud_connect.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "app_state/app_key.hpp"
#include "base/json_parse.hpp"
#include "base/utf8.hpp"
#include "cloud/cloud.hpp"
#include "cloud/connect_limits.hpp"
#include "cloud/connect_run.hpp"
#include "cloud/piped_child.hpp"
#include "companion/project_root.hpp"
#include "gateway/health.hpp"
#include "gateway/intel.hpp"
#include "platform/off_main.hpp"

namespace corvex::cloud_connect {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// 1 MiB. Output past it is still read and then dropped.
constexpr std::size_t kInstanceOutMax = std::size_t{1} << 20;

bool offers(const std::optional<Json>& caps, std::initializer_list<std::string_view> verbs) {
    if (!caps) return false;
    for (auto verb : verbs)
        if (!intel::verb_via(*caps, "cloud.connect", verb)) return false;
    return true;
}

// One key loaded for binding.
struct Held {
    Bindable kind;
    // Views one of the constant refusal codes, so the text outlives the struct.
    std::string_view name;  // in documents and refusal codes
    std::string public_key;
    std::string key_id;
    std::function<Result<std::string>(std::string_view)> sign;
};

// Applied to a finished `connect_command`, so this value replaces one of the same name from the
// login environment.
process::Command with_app_key(process::Command command, const std::string& key) {
    command.set_env(app_key::ENV_NAME, key);
    return command;
}

// The instance-key run: standard output, or why there is none. Watched
// like the sign-in, so a cancel or the app's exit ends it within a poll.
enum class KeyRunEnd { Failed, Stopped };
// Starts the companion, gathers its standard output and gives it back whole once the child has
// exited. The exit code is not looked at: `instance_key_of` decides from the text alone whether
// the run was of use.
std::expected<std::string, KeyRunEnd> instance_key_run(const fs::path& exe, const fs::path& folder, const Env& env,
                                                       const std::string& app_key, std::uint64_t run) {
    auto command = with_app_key(connect_command(exe, folder, {"cloud", "connect", "--json", "--print-instance-key"}, env),
                                app_key);
    // The root is either set or removed, never left as it was, so a value from `env` or the app's
    // own environment cannot point the child at another folder.
    if (auto root = companion::project_root(folder.string())) {
        command.cwd = *root;
        command.set_env("COR_VEX_PROJECT_ROOT", *root);
    } else {
        command.unset_env("COR_VEX_PROJECT_ROOT");
    }
    const auto began = Clock::now();
    const auto limit = limits::of(limits::instance_key, 20s);
    auto started = cloud::PipedChild::start(std::move(command), std::nullopt);
    if (!started) return std::unexpected(KeyRunEnd::Failed);
    cloud::PipedChild child = std::move(*started);
    std::string out;
    auto take = [&](const cloud::PipedChild::Piece& piece) {
        if (piece.stream != cloud::PipedChild::Piece::Stream::Out || piece.end) return;
        const std::size_t room = kInstanceOutMax - std::min(kInstanceOutMax, out.size());
        out.append(piece.bytes, 0, std::min(room, piece.bytes.size()));
    };
    for (;;) {
        if (auto piece = child.next(50ms)) take(*piece);
        // Looked at before the limit, so a cancel that comes as time runs out is reported as
        // `Stopped`, which becomes "cancelled" instead of a failure code.
        if (is_stopped(run)) {
            off_main::stop(child.child());
            return std::unexpected(KeyRunEnd::Stopped);
        }
        if (Clock::now() - began > limit) {
            off_main::stop(child.child());
            return std::unexpected(KeyRunEnd::Failed);
        }
        auto polled = child.child().try_wait();
        if (!polled) {
            off_main::stop(child.child());
            return std::unexpected(KeyRunEnd::Failed);
        }
        if (*polled) break;
    }
    const auto ended = Clock::now();
    // The drain is never longer than the run's own limit: with a limit of 500 ms it is at most 500
    // ms, not 2 s.
    const auto drain = std::min(limits::of(limits::drain, 2s), limit);
    while (child.open_streams() > 0 && Clock::now() - ended < drain) {
        if (auto piece = child.next(50ms)) take(*piece);
    }
    return utf8::lossy(out);
}

// The instance key, or the refusal code of the way: `failed` for a run that
// failed or printed no key.
std::expected<std::string, std::string> instance_key(const fs::path& exe, const fs::path& folder, const Env& env,
                                                     const std::string& app_key, std::uint64_t run,
                                                     std::string_view failed) {
    // A folder name that is not valid UTF-8 is refused before a child is started.
    if (!utf8::valid(folder.string())) return std::unexpected(std::string(failed));
    auto out = instance_key_run(exe, folder, env, app_key, run);
    if (!out) return std::unexpected(std::string(out.error() == KeyRunEnd::Stopped ? kCancelled : failed));
    auto key = instance_key_of(*out);
    // `instance_key_of` says "chat_key" when no line decides. That is replaced by the caller's own
    // code, so the same output gives "app_keys" on the one way and "chat_key" on the other. Just
    // "app_only" passes through.
    if (!key) return std::unexpected(key.error() == kAppOnly ? std::string(kAppOnly) : std::string(failed));
    return key;
}

Json key_member(const std::string& public_key, const std::string& key_id, const std::string& signature) {
    Json m = Json::object();
    m["alg"] = "ed25519";
    m["public_key"] = public_key;
    m["key_id"] = key_id;
    m["bind_signature"] = signature;
    return m;
}

std::vector<std::string> plus(std::vector<std::string> args, std::initializer_list<const char*> more) {
    for (const char* a : more) args.emplace_back(a);
    return args;
}

}  // namespace

// The list here contains the whole list for the chat key, so `prepare` has to ask for the app keys
// first; asked second, that way would not be reached.
bool binds_app_keys(const std::optional<Json>& caps) { return offers(caps, {"chat_key", "print_instance_key", "app_keys"}); }
bool binds_chat_key(const std::optional<Json>& caps) { return offers(caps, {"chat_key", "print_instance_key"}); }
bool binds_optin_key(const std::optional<Json>& caps) {
    return offers(caps, {"chat_key", "print_instance_key", "app_keys", "optin_key"});
}

// Goes line by line, and the first line that decides wins: a key line followed by an "app_only"
// line gives the key. Lines that are not JSON objects, and a key line with an empty key and no
// such code, are passed over.
std::expected<std::string, std::string> instance_key_of(std::string_view output) {
    std::size_t start = 0;
    while (start <= output.size()) {
        auto lf = output.find('\n', start);
        std::string_view line = output.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto text = event_line(line)) {
            auto doc = parse_json(*text);
            if (doc && doc->is_object()) {
                auto kind = doc->find("kind");
                auto key = doc->find("instance_public_key");
                if (kind != doc->end() && *kind == "cloud.instance_key" && key != doc->end() && key->is_string() &&
                    !key->get_ref<const std::string&>().empty())
                    return key->get<std::string>();
                auto code = doc->find("code");
                if (code != doc->end() && code->is_string() && code->get_ref<const std::string&>() == kAppOnly)
                    return std::unexpected(std::string(kAppOnly));
            }
        }
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return std::unexpected(std::string(kChatKey));
}

// Loads the keys, keeps those that need binding, fetches the instance key once, has each key sign
// it and puts the results in one document. A refusal at any step returns before the sign-in
// command is built, so nothing is sent for only some of the keys.
std::expected<Prepared, std::string> app_keys_binding(const fs::path& exe, const fs::path& folder,
                                                      const std::vector<std::string>& args, const Env& env,
                                                      bool already_connected, bool optin_offered, std::uint64_t run,
                                                      const KeyBinders& keys) {
    auto app = app_key::launch_env();
    if (!app) return std::unexpected(std::string(kAppOnly));
    std::vector<Held> held;
    struct Wanted {
        Bindable kind;
        std::string_view name;
    };
    const Wanted all[] = {{Bindable::Chat, kChatKey}, {Bindable::TaskPropose, kTaskKey}, {Bindable::Optin, kOptinKey}};
    for (const Wanted& w : all) {
        if (w.kind == Bindable::Optin && !optin_offered) continue;
        // Loaded even if it is already bound, because the check below needs its `key_id`; a key
        // that cannot be offered refuses the whole sign-in with its own code.
        auto offer = key_offer(keys, w.kind);
        if (!offer) return std::unexpected(std::string(w.name));
        held.push_back({w.kind, w.name, std::move(offer->public_key_b64), std::move(offer->key_id), std::move(offer->sign)});
    }
    // Pointers into `held`, which must not grow from here on, since a reallocation would leave
    // them dangling.
    std::vector<const Held*> needed;
    // When not connected, the marks are ignored and all loaded keys go. When connected with the
    // chat key marked and the task key not, the task key is picked and the chat key left out.
    for (const Held& h : held)
        if (!already_connected || !key_bound(keys, h.kind, h.key_id)) needed.push_back(&h);
    // Returns before the instance-key run, which would start a child for nothing; this command is
    // not given the app key and has no input.
    if (needed.empty()) return Prepared{.command = connect_command(exe, folder, args, env), .input = {}, .bindings = {}};

    auto instance = instance_key(exe, folder, env, app->second, run, kAppKeys);
    if (!instance) return std::unexpected(instance.error());
    Json doc = Json::object();
    std::vector<Binding> bindings;
    for (const Held* h : needed) {
        auto signature = h->sign(*instance);
        if (!signature) return std::unexpected(std::string(h->name));
        doc[std::string(h->name)] = key_member(h->public_key, h->key_id, *signature);
        // Only noted here: `keep_keys_said` marks them once the companion reports "connected", so
        // a failed sign-in marks nothing.
        bindings.emplace_back(h->kind, h->key_id);
    }
    // `dump` without an indent writes no line breaks, so the document and its closing line feed
    // are exactly one line.
    return Prepared{.command = with_app_key(connect_command(exe, folder, plus(args, {"--app-keys", "-"}), env),
                                            app->second),
                    .input = doc.dump() + "\n",
                    .bindings = std::move(bindings)};
}

// Unlike the app-keys way, this looks neither at the connection nor at the bound marks, and the
// document is the bare key, not wrapped under a name.
std::expected<Prepared, std::string> chat_key_binding(const fs::path& exe, const fs::path& folder,
                                                      const std::vector<std::string>& args, const Env& env,
                                                      std::uint64_t run, const KeyBinders& keys) {
    auto app = app_key::launch_env();
    if (!app) return std::unexpected(std::string(kAppOnly));
    auto chat = key_offer(keys, Bindable::Chat);
    if (!chat) return std::unexpected(std::string(kChatKey));
    auto instance = instance_key(exe, folder, env, app->second, run, kChatKey);
    if (!instance) return std::unexpected(instance.error());
    auto signature = chat->sign(*instance);
    if (!signature) return std::unexpected(std::string(kChatKey));
    // Sent on every sign-in this way: nothing to record.
    return Prepared{.command = with_app_key(connect_command(exe, folder, plus(args, {"--chat-key", "-"}), env),
                                            app->second),
                    .input = key_member(chat->public_key_b64, chat->key_id, *signature).dump() + "\n",
                    .bindings = {}};
}

// Parses each forwarded line again and acts on its `event`; other events, and lines without a
// string there, change nothing.
void keep_keys_said(std::string_view line, const std::vector<Binding>& bindings, const KeyBinders& keys) {
    auto doc = parse_json(line);
    if (!doc || !doc->is_object()) return;
    auto event = doc->find("event");
    if (event == doc->end() || !event->is_string()) return;
    if (*event == "connected") {
        for (const auto& [kind, key_id] : bindings) mark_key_bound(keys, kind, key_id);
        return;
    }
    if (*event != "error") return;
    auto code = doc->find("code");
    if (code == doc->end() || !code->is_string()) return;
    struct Cleared {
        std::string_view code;
        Bindable kind;
        std::string_view name;
    };
    static constexpr Cleared kCleared[] = {
        {"chat_key_cleared", Bindable::Chat, kChatKey},
        {"task_propose_key_cleared", Bindable::TaskPropose, kTaskKey},
        {"optin_key_cleared", Bindable::Optin, kOptinKey},
    };
    for (const auto& c : kCleared) {
        if (code->get_ref<const std::string&>() != c.code) continue;
        // A failure is printed and goes no further: the sign-in run carries on.
        if (auto forgot = forget_cleared_key(keys, c.kind); !forgot)
            std::fprintf(stderr, "%s: %s\n", std::string(c.name).c_str(), forgot.error().message.c_str());
    }
}

std::expected<Prepared, std::string> prepare(const fs::path& exe, const fs::path& folder,
                                             const std::vector<std::string>& args, const Env& env, std::uint64_t run,
                                             const KeyBinders& keys) {
    const auto caps = health::caps();
    if (binds_app_keys(caps)) {
        const Json status = cloud::status(std::nullopt, true);
        auto connected = status.find("connected");
        // A missing or non-boolean `connected` counts as not connected, which makes
        // `app_keys_binding` send every key it loads, marked or not.
        const bool already = connected != status.end() && connected->is_boolean() && connected->get<bool>();
        return app_keys_binding(exe, folder, args, env, already, binds_optin_key(caps), run, keys);
    }
    if (binds_chat_key(caps)) return chat_key_binding(exe, folder, args, env, run, keys);
    // Without capabilities both tests above are false, and the sign-in runs plain, with no key
    // document and no input.
    return Prepared{.command = connect_command(exe, folder, args, env), .input = {}, .bindings = {}};
}

}  // namespace corvex::cloud_connect
