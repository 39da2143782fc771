/*
 * Remembers in a small JSON file, per vault id, the origin of the cloud it was last confirmed
 * against and when. Nothing is cached: `proven` reads the file on each call with a usable id, and
 * `confirm` reads it, sets one entry, drops the oldest above the cap and writes the whole map
 * back. One mutex spans that whole cycle, so two confirmations in this process cannot lose each
 * other's entry.
 */
#include "cloud/vault_cloud.hpp"

#include <chrono>
#include <map>
#include <mutex>

#include "base/json.hpp"
#include "base/state_file.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/platform.hpp"

namespace corvex::vault_cloud {
namespace {

struct Proof {
    std::string cloud;
    std::uint64_t at = 0;
};
using Map = std::map<std::string, Proof>;  // ascending byte order of the id

// Held around every read of the file and every read-change-write.
std::mutex g_lock;
// Taken inside `g_lock` when `confirm` asks for the time. A replaced clock runs while both are
// held, so it must not call back into this module.
std::mutex g_clock_mutex;
std::function<std::uint64_t()> g_now;

std::uint64_t now_ms() {
    {
        std::lock_guard lock(g_clock_mutex);
        if (g_now) return g_now();
    }
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A negative count cast to unsigned would become a huge time and make the proof look like the
    // newest; 0 makes it the oldest.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::filesystem::path file() { return platform::app_data_dir() / kFile; }

std::string vault_key(std::string_view vault) { return text::lower_ascii(utf8::trim(vault)); }

// The map on file; empty when missing, damaged (moved aside), of another
// version or of another shape.
Map load() {
    Map map;
    auto read = state_file::read_json(file());
    if (!read || read->state != state_file::ReadState::Loaded || !read->doc) return map;
    const Json& doc = *read->doc;
    if (!doc.is_object()) return map;
    auto v = doc.find("v");
    auto vaults = doc.find("vaults");
    // A parsed non-negative integer is unsigned, so the 2 that `confirm` writes passes, while 2.0,
    // -2 and "2" count as another version.
    if (v == doc.end() || !v->is_number_unsigned() || v->get<std::uint64_t>() != 2) return map;
    if (vaults == doc.end() || !vaults->is_object()) return map;
    for (auto it = vaults->begin(); it != vaults->end(); ++it) {
        const Json& p = it.value();
        // One ill-shaped entry empties the whole result, including the entries already read; hence
        // `{}` and not `map`.
        if (!p.is_object()) return {};
        auto cloud = p.find("cloud");
        auto at = p.find("at");
        if (cloud == p.end() || !cloud->is_string() || at == p.end() || !at->is_number_unsigned()) return {};
        map.insert_or_assign(it.key(), Proof{cloud->get<std::string>(), at->get<std::uint64_t>()});
    }
    return map;
}

}  // namespace

std::optional<std::string> origin(std::string_view url) {
    const std::string lowered = text::lower_ascii(utf8::trim(url));
    const std::string_view text = lowered;
    const auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    std::string_view authority = text.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // The last "@" ends the user information: "x@y@host:8443" leaves "host:8443". The path is cut
    // off first, or an "@" in it would be taken for this one.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.empty()) return std::nullopt;
    // The port stays as written, so an address that spells out its scheme's default port has
    // another origin than one that omits it.
    return std::string(text.substr(0, sep)) + "://" + std::string(authority);
}

std::optional<std::string> proven(std::string_view vault) {
    const std::string id = vault_key(vault);
    if (id.empty()) return std::nullopt;
    std::lock_guard lock(g_lock);
    const Map map = load();
    auto it = map.find(id);
    if (it == map.end()) return std::nullopt;
    return it->second.cloud;
}

bool confirm(std::string_view vault, std::string_view url) {
    const std::string id = vault_key(vault);
    const auto cloud = origin(url);
    if (id.empty() || !cloud) return false;
    std::lock_guard lock(g_lock);
    Map map = load();
    map.insert_or_assign(id, Proof{*cloud, now_ms()});
    // A loop, since the file may hold more than one entry too many. The comparison is strict and
    // runs in id order, so among equal times the smallest id leaves first.
    while (map.size() > kMaxProofs) {
        auto oldest = map.begin();
        for (auto it = map.begin(); it != map.end(); ++it) {
            if (it->second.at < oldest->second.at) oldest = it;
        }
        map.erase(oldest);
    }
    Json vaults = Json::object();
    for (const auto& [key, proof] : map) {
        Json p = Json::object();
        p["cloud"] = proof.cloud;
        p["at"] = proof.at;
        vaults[key] = std::move(p);
    }
    Json doc = Json::object();
    doc["v"] = 2;
    doc["vaults"] = std::move(vaults);
    std::error_code ec;
    // The error code is not read: the answer rests on the write below.
    std::filesystem::create_directories(file().parent_path(), ec);
    return state_file::write_json(file(), doc).has_value();
}

namespace testing {
void set_now_ms(std::function<std::uint64_t()> now) {
    std::lock_guard lock(g_clock_mutex);
    g_now = std::move(now);
}
}  // namespace testing

}  // namespace corvex::vault_cloud
