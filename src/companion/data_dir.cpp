#include "companion/data_dir.hpp"

#include <sys/stat.h>

#include <optional>
#include <string_view>

#include "base/state_file.hpp"
#include "base/utf8.hpp"
#include "companion/instance.hpp"
#include "platform/platform.hpp"

namespace corvex::instance {
namespace {

// The layout file is a few lines; anything larger is not ours to read.
constexpr std::uintmax_t kLayoutMax = 64 * 1024;

// A companion variable naming an absolute path; blank and relative values
// count as unset, so a working folder never decides where data lies. Named
// apart from instance_find's reader, since one batch may compile both.
std::optional<fs::path> data_var(const char* name) {
    auto v = var(name);
    if (!v || v->empty() || v->front() != '/') return std::nullopt;
    return fs::path(*v);
}

bool layout_says_xdg(const fs::path& layout) {
    auto bytes = state_file::read_bytes(layout, kLayoutMax, state_file::Links::Follow);
    if (!bytes || !*bytes) return false;
    std::string_view rest = **bytes;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = utf8::trim(line);
        if (!line.starts_with("mode")) continue;
        std::string_view v = utf8::trim(line.substr(4));
        if (!v.starts_with("=")) continue;
        v = utf8::trim(v.substr(1));
        while (!v.empty() && v.front() == '"') v.remove_prefix(1);
        while (!v.empty() && v.back() == '"') v.remove_suffix(1);
        if (utf8::trim(v) == "xdg") return true;
    }
    return false;
}

}  // namespace

bool has_data(const fs::path& folder) {
    for (const char* marker : {"stats.json", "sessions", "vectors", "graphs", "knowledge"}) {
        const fs::path p = folder / marker;
        struct stat st{};
        if (::stat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            std::error_code ec;
            fs::directory_iterator it(p, ec);
            if (!ec && it != fs::directory_iterator()) return true;
            continue;
        }
        if (st.st_size > 0) return true;
    }
    return false;
}

fs::path data_dir() {
    if (auto d = data_var("COR_VEX_DATA_DIR")) return *d;
    const fs::path home = platform::home();
    const fs::path config_base = data_var("XDG_CONFIG_HOME").value_or(home / ".config");
    const fs::path data_base = data_var("XDG_DATA_HOME").value_or(home / ".local" / "share");
    const fs::path config = config_base / "cor-vex";
    const fs::path data = data_base / "cor-vex";
    if (layout_says_xdg(config / "layout.toml")) return data;
    const fs::path legacy = home / ".cor-vex";
    if (has_data(legacy)) return legacy;
    if (has_data(config) && !has_data(data)) return config;
    return data;
}

}  // namespace corvex::instance
