#include "remote/registry.hpp"

#include <sys/stat.h>

#include <system_error>

#include "base/json_parse.hpp"
#include "base/state_file.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "remote/legacy.hpp"
#include "remote/remote.hpp"
#include "remote/sockets.hpp"
#include "remote/ssh_config.hpp"

namespace corvex::remote {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFile = "remote-hosts.json";

std::optional<Host> registry_host(const Json& doc) {
    if (!doc.is_object()) return std::nullopt;
    auto alias = doc.find("alias");
    if (alias == doc.end() || !alias->is_string()) return std::nullopt;
    Host h{.alias = alias->get<std::string>(), .label = {}, .no_proxy = NoProxy::Mark};
    if (auto label = doc.find("label"); label != doc.end()) {
        if (!label->is_string()) return std::nullopt;
        h.label = label->get<std::string>();
    }
    if (auto np = doc.find("no_proxy"); np != doc.end()) {
        if (*np == "refuse") {
            h.no_proxy = NoProxy::Refuse;
        } else if (*np != "mark") {
            return std::nullopt;
        }
    }
    return h;
}

// The registry document as written, or none when the bytes are not one.
std::optional<Registry> registry_parse(std::string_view bytes) {
    bool repeated = false;
    JsonParseOptions options;
    options.on_repeated_key = [&](std::string_view, std::string_view) { repeated = true; };
    auto doc = parse_json(bytes, options);
    if (!doc || repeated) return std::nullopt;
    return Registry::from_json(*doc);
}

// The first 60 characters (scalar values) of the trimmed label.
std::string registry_label(std::string_view label) {
    return utf8::first_chars(utf8::trim(label), 60);
}

}  // namespace

Json Registry::to_json() const {
    Json list = Json::array();
    for (const auto& h : hosts) {
        Json j = Json::object();
        j["alias"] = h.alias;
        j["label"] = h.label;
        if (h.no_proxy == NoProxy::Refuse) j["no_proxy"] = "refuse";
        list.push_back(std::move(j));
    }
    Json out = Json::object();
    out["hosts"] = std::move(list);
    out["default"] = default_host;
    out["queen_remote"] = queen_remote;
    if (!mac_agents.is_default()) out["mac_agents"] = mac_agents.to_json();
    return out;
}

std::optional<Registry> Registry::from_json(const Json& doc) {
    if (!doc.is_object()) return std::nullopt;
    auto hosts = doc.find("hosts");
    auto def = doc.find("default");
    if (hosts == doc.end() || !hosts->is_array() || def == doc.end() || !def->is_string()) return std::nullopt;
    Registry r;
    for (const auto& h : *hosts) {
        auto host = registry_host(h);
        if (!host) return std::nullopt;
        r.hosts.push_back(std::move(*host));
    }
    r.default_host = def->get<std::string>();
    r.queen_remote = true;  // a file of a version without the key
    if (auto q = doc.find("queen_remote"); q != doc.end()) {
        if (!q->is_boolean()) return std::nullopt;
        r.queen_remote = q->get<bool>();
    }
    if (auto m = doc.find("mac_agents"); m != doc.end()) {
        auto agents = hostpool::MacAgents::from_json(*m);
        if (!agents) return std::nullopt;
        r.mac_agents = std::move(*agents);
    }
    return r;
}

namespace {

state_file::StoreOptions store_options(state_file::Reader reader) {
    return {.max_bytes = state_file::kDefaultMaxBytes,
            .check = [](std::string_view text) -> Status {
                if (!registry_parse(text)) return fail("it is no host registry");
                return {};
            },
            .reader = reader,
            .name = {}};
}

}  // namespace

Result<Loaded> load_for_page(const fs::path& folder) {
    const fs::path path = folder / std::string(kFile);
    auto stored = state_file::load_store(path, store_options(state_file::Reader::Page));
    Loaded out;
    switch (stored.found) {
        case state_file::Found::Missing: return out;
        case state_file::Found::SetAside: out.damaged = std::move(stored.moved_to); return out;
        case state_file::Found::Good:
            if (auto r = registry_parse(stored.text)) out.registry = std::move(*r);
            out.registry.mac_agents = out.registry.mac_agents.clean();
            return out;
        case state_file::Found::Unread: break;
    }
    return fail(std::move(stored.note), path.string());
}

Registry load(const fs::path& folder) {
    auto stored = state_file::load_store(folder / std::string(kFile), store_options(state_file::Reader::Inside));
    if (stored.found != state_file::Found::Good) return Registry{};
    auto r = registry_parse(stored.text);
    if (!r) return Registry{};
    r->mac_agents = r->mac_agents.clean();
    return *r;
}

Result<Registry> save(const fs::path& folder, Registry registry) {
    Registry clean;
    clean.queen_remote = registry.queen_remote;
    for (auto& h : registry.hosts) {
        if (!alias_ok(h.alias)) continue;
        bool seen = false;
        for (const auto& k : clean.hosts) seen = seen || k.alias == h.alias;
        if (seen) continue;
        h.label = registry_label(h.label);
        clean.hosts.push_back(std::move(h));
    }
    clean.mac_agents = registry.mac_agents.clean();
    clean.default_host = "local";
    if (registry.default_host == "local") {
        clean.default_host = "local";
    } else {
        bool kept = false;
        for (const auto& h : clean.hosts) kept = kept || h.alias == registry.default_host;
        clean.default_host = kept ? registry.default_host : (clean.hosts.empty() ? "local" : clean.hosts.front().alias);
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(Error::from_errno(ec.value(), folder.string()));
    TRY_VOID(state_file::save_store(folder / std::string(kFile), clean.to_json().dump(2),
                                    store_options(state_file::Reader::Page), {.mode = 0600}));
    return clean;
}

std::vector<std::string> registered_hosts() {
    std::vector<std::string> out;
    auto file = data_file(kFile);
    if (!file) return out;
    for (auto& h : load(file->parent_path()).hosts) out.push_back(std::move(h.alias));
    return out;
}

NoProxy no_proxy(const fs::path& folder, std::string_view alias) {
    for (const auto& h : load(folder).hosts) {
        if (h.alias == alias) return h.no_proxy;
    }
    return NoProxy::Mark;
}

bool keep_legacy_registry(const fs::path& data_folder, const fs::path& home) {
    std::error_code ec;
    const fs::path file = data_folder / std::string(kFile);
    if (fs::exists(fs::symlink_status(file, ec))) return false;

    bool sign = false;
    for (const auto& h : machines::scan_ssh(home).hosts) {
        sign = sign || text::lower_ascii(h.alias) == text::lower_ascii(kLegacyAlias);
    }
    if (auto hosted = state_file::read_file(data_folder / "remote-hosted.txt", 1u << 20); hosted && *hosted) {
        std::string_view rest = **hosted;
        while (!sign && !rest.empty()) {
            auto nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            sign = utf8::trim(line) == kLegacyAlias;
        }
    }
    bool run_sign = false;
    if (auto runs = state_file::read_file(data_folder / "cloud-host-runs.json", state_file::kDefaultMaxBytes);
        runs && *runs) {
        if (auto doc = parse_json(**runs); doc && doc->is_object()) {
            for (const auto& [id, v] : doc->items()) {
                auto run = HostRun::from_json(v);
                run_sign = run_sign || (run && run->alias == kLegacyAlias);
            }
        }
    }
    if (!sign && !run_sign) {
        const fs::path sock = socket_dir(data_folder, home) / control_name(kLegacyAlias);
        if (!fs::exists(fs::symlink_status(sock, ec))) return false;
    }
    Registry r;
    r.hosts.push_back(Host{.alias = std::string(kLegacyAlias), .label = std::string(kLegacyLabel),
                           .no_proxy = NoProxy::Mark});
    r.default_host = std::string(kLegacyAlias);
    r.queen_remote = true;
    return save(data_folder, std::move(r)).has_value();
}

}  // namespace corvex::remote
