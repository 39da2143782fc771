/*
 * Cleans, stores and reads the settings for running sessions on this computer, and decides whether
 * a path lies inside the configured folders. `from_json` checks only types and the byte range, so
 * limits and folder forms hold only after `clean`, and `allowed` is meant for folders that went
 * through it. `clean` works on the text alone; the file system is first asked in `allowed`.
 */
#include "remote/hostpool.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "remote/build_host.hpp"

namespace corvex::hostpool {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> hostpool_canonical(const fs::path& p) {
    std::error_code ec;
    // The error code form keeps a missing path from throwing; it becomes none.
    auto c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

// Whole components: /a/bc is not inside /a/b.
bool hostpool_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> default_folders() { return {"~/build/mac-lanes"}; }

// The folders are compared in order, and `on` alone makes the settings non-default.
bool MacAgents::is_default() const { return !on && slots == 4 && folders == default_folders(); }

MacAgents MacAgents::clean() const {
    MacAgents out;
    out.on = on;
    out.slots = std::clamp<std::uint8_t>(slots, 1, 12);
    // A new `MacAgents` already holds the default folder, which must not mix with the cleaned
    // ones. If no entry survives, the list stays empty.
    out.folders.clear();
    for (const auto& raw : folders) {
        std::string f(utf8::trim(raw));
        while (!f.empty() && f.back() == '/') f.pop_back();
        // "/" is empty by now and "~/" has become "~", which fails the test below, so neither the
        // root nor the whole home can be listed.
        if (f.empty()) continue;
        const bool absolute = f.front() == '/' && f.size() >= 2 && f.size() <= 1024;
        const bool home = f.starts_with("~/") && f.size() >= 3 && f.size() <= 1024;
        if (!absolute && !home) continue;
        if (f.find('\n') != std::string::npos) continue;
        // Compared after trimming, so "~/x/" and "~/x" count as one.
        if (std::find(out.folders.begin(), out.folders.end(), f) != out.folders.end()) continue;
        out.folders.push_back(std::move(f));
        if (out.folders.size() == 16) break;
    }
    return out;
}

Json MacAgents::to_json() const {
    Json j = Json::object();
    j["on"] = on;
    j["slots"] = slots;
    j["folders"] = folders;
    return j;
}

std::optional<MacAgents> MacAgents::from_json(const Json& doc) {
    if (!doc.is_object()) return std::nullopt;
    MacAgents out;
    if (auto it = doc.find("on"); it != doc.end()) {
        if (!it->is_boolean()) return std::nullopt;
        out.on = it->get<bool>();
    }
    if (auto it = doc.find("slots"); it != doc.end()) {
        // Checked before the cast, since 260 would otherwise wrap to 4. A value of 0 or 200 passes
        // here and is brought into range by `clean`.
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 255) return std::nullopt;
        out.slots = static_cast<std::uint8_t>(it->get<std::uint64_t>());
    }
    if (auto it = doc.find("folders"); it != doc.end()) {
        if (!it->is_array()) return std::nullopt;
        // An empty array means no folders, unlike an absent key, which keeps the default.
        out.folders.clear();
        for (const auto& f : *it) {
            if (!f.is_string()) return std::nullopt;
            out.folders.push_back(f.get<std::string>());
        }
    }
    return out;
}

std::optional<fs::path> allowed(const fs::path& path, const std::vector<std::string>& folders, const fs::path& home) {
    auto c = hostpool_canonical(path);
    if (!c) return std::nullopt;
    for (const auto& folder : folders) {
        // Removing both characters of "~/" keeps the rest relative; joining an absolute path would
        // replace `home`.
        fs::path p = folder.starts_with("~/") ? home / folder.substr(2) : fs::path(folder);
        auto pc = hostpool_canonical(p);
        // The resolved path is returned, so the caller goes on with the one that was checked. A
        // link inside a listed folder that points to /etc resolves to /etc and gives none. Folders
        // that do not exist are passed over.
        if (pc && hostpool_within(*c, *pc)) return c;
    }
    return std::nullopt;
}

std::string note(std::string_view host) { return build_host::note(host); }

}  // namespace corvex::hostpool
