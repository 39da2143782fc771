#include "terminals/iterm.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/utf8.hpp"
#include "platform/off_main.hpp"

namespace corvex::iterm {
namespace {

using namespace std::chrono_literals;

// `plutil` answers at once; a hung one must not hold a worker.
constexpr auto kPlutilLimit = 30s;
// A preferences file of many profiles is a few MiB at most as JSON.
constexpr std::uint64_t kOutLimit = 64ull << 20;

constexpr std::string_view kDefaultFont = "Menlo-Regular 13";
constexpr double kDefaultSize = 13.0;

// PostScript family names (spaces and "-" removed) and the family a CSS font
// stack knows them by.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kFamilies = {{
    {"SFMono", "SF Mono"},
    {"JetBrainsMono", "JetBrains Mono"},
    {"JetBrainsMonoNL", "JetBrains Mono NL"},
    {"FiraCode", "Fira Code"},
    {"FiraMono", "Fira Mono"},
    {"SourceCodePro", "Source Code Pro"},
    {"IBMPlexMono", "IBM Plex Mono"},
    {"CascadiaCode", "Cascadia Code"},
    {"CascadiaMono", "Cascadia Mono"},
    {"RobotoMono", "Roboto Mono"},
    {"UbuntuMono", "Ubuntu Mono"},
    {"CourierNewPSMT", "Courier New"},
}};

// Style suffixes of PostScript names, cut to find the family.
constexpr std::array<std::string_view, 12> kStyles = {"Book",   "Text",   "Thin",    "Bold",
                                                     "Light",  "Roman",  "Medium",  "Retina",
                                                     "Normal", "Regular", "SemiBold", "ExtraLight"};

constexpr std::array<std::pair<std::string_view, std::optional<std::string> ItermProfile::*>, 6> kColours = {{
    {"Foreground Color", &ItermProfile::foreground},
    {"Background Color", &ItermProfile::background},
    {"Cursor Color", &ItermProfile::cursor},
    {"Cursor Text Color", &ItermProfile::cursor_text},
    {"Selection Color", &ItermProfile::selection},
    {"Selected Text Color", &ItermProfile::selected_text},
}};

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// A font size as written after the PostScript name. A size that is no finite
// number cannot be carried in JSON, so it counts as unreadable too.
double size_of(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return kDefaultSize;
    return value;
}

std::string family_of(std::string_view ps) {
    std::string_view base = ps;
    auto dash = ps.rfind('-');
    if (dash != std::string_view::npos &&
        std::find(kStyles.begin(), kStyles.end(), ps.substr(dash + 1)) != kStyles.end()) {
        base = ps.substr(0, dash);
    }
    std::string compact;
    for (char c : base) {
        if (c != ' ' && c != '-') compact += c;
    }
    for (const auto& [name, family] : kFamilies) {
        if (name == compact) return std::string(family);
    }
    std::string family(base);
    std::replace(family.begin(), family.end(), '-', ' ');
    return family;
}

std::string option_of(const Json* value) {
    if (value && value->is_number_integer()) {
        // Unsigned and signed integers both land here; floats never do.
        if (*value == 2) return "esc";
        if (*value == 1) return "meta";
    }
    return "normal";
}

std::string hex_component(double c) {
    const double scaled = std::round(std::clamp(c, 0.0, 1.0) * 255.0);
    return fmt::format("{:02x}", static_cast<unsigned>(std::clamp(scaled, 0.0, 255.0)));
}

}  // namespace

Json ItermProfile::to_json() const {
    Json ansi_list = Json::array();
    for (const auto& c : ansi) ansi_list.push_back(optional_text(c));
    Json j = Json::object();
    j["name"] = name;
    j["fontFamily"] = font_family;
    j["fontPs"] = font_ps;
    j["fontSize"] = font_size;
    j["foreground"] = optional_text(foreground);
    j["background"] = optional_text(background);
    j["cursor"] = optional_text(cursor);
    j["cursorText"] = optional_text(cursor_text);
    j["selection"] = optional_text(selection);
    j["selectedText"] = optional_text(selected_text);
    j["ansi"] = std::move(ansi_list);
    j["leftOption"] = left_option;
    j["rightOption"] = right_option;
    return j;
}

std::filesystem::path plist_path(const std::filesystem::path& home) {
    return home / "Library/Preferences/com.googlecode.iterm2.plist";
}

Result<std::string> plutil(const std::vector<std::string>& args, const std::filesystem::path& program) {
    // An absolute program is started as named, never searched for.
    process::Command command(program.string(), args);
    TRY(auto out, off_main::output_within(std::move(command), kPlutilLimit, {.out_limit = kOutLimit}));
    if (out.out_too_large) return fail("its answer was too large");
    if (!out.status.success()) return fail(std::string(utf8::trim(utf8::lossy(out.err))));
    return utf8::lossy(out.out);
}

std::optional<std::string> color(const Json& value) {
    const Json* r = member(value, "Red Component");
    const Json* g = member(value, "Green Component");
    const Json* b = member(value, "Blue Component");
    if (!r || !g || !b || !r->is_number() || !g->is_number() || !b->is_number()) return std::nullopt;
    return "#" + hex_component(r->get<double>()) + hex_component(g->get<double>()) + hex_component(b->get<double>());
}

Result<ItermProfile> parse(const Json& profiles, const std::optional<std::string>& guid) {
    if (!profiles.is_array() || profiles.empty()) return fail(std::string(kNoProfiles));
    const Json* chosen = &profiles.front();
    if (guid) {
        for (const auto& p : profiles) {
            const Json* g = member(p, "Guid");
            if (g && g->is_string() && g->get_ref<const std::string&>() == *guid) {
                chosen = &p;
                break;
            }
        }
    }
    const Json& profile = *chosen;

    ItermProfile out;
    const Json* name = member(profile, "Name");
    out.name = name && name->is_string() ? name->get<std::string>() : "Default";

    const Json* font = member(profile, "Normal Font");
    const std::string raw(utf8::trim(font && font->is_string() ? font->get_ref<const std::string&>()
                                                                : std::string(kDefaultFont)));
    auto space = raw.rfind(' ');
    std::string_view ps = raw;
    if (space != std::string::npos) {
        ps = std::string_view(raw).substr(0, space);
        out.font_size = size_of(std::string_view(raw).substr(space + 1));
    }
    out.font_ps = std::string(ps);
    out.font_family = family_of(ps);

    const Json* separate_value = member(profile, "Use Separate Colors for Light and Dark Mode");
    const bool separate = separate_value && separate_value->is_boolean() && separate_value->get<bool>();
    auto colour_at = [&](const std::string& key) -> std::optional<std::string> {
        if (separate) {
            if (const Json* dark = member(profile, key + " (Dark)")) {
                if (auto c = color(*dark)) return c;
            }
        }
        const Json* plain = member(profile, key);
        return plain ? color(*plain) : std::nullopt;
    };
    for (const auto& [key, field] : kColours) out.*field = colour_at(std::string(key));
    for (std::size_t i = 0; i < out.ansi.size(); ++i) out.ansi[i] = colour_at(fmt::format("Ansi {} Color", i));

    out.left_option = option_of(member(profile, "Option Key Sends"));
    out.right_option = option_of(member(profile, "Right Option Key Sends"));
    return out;
}

Result<ItermProfile> import_profile(const ImportOptions& options) {
    const std::filesystem::path path = plist_path(options.home);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return fail(std::string(kNotFound));

    auto listed = plutil({"-extract", "New Bookmarks", "json", "-o", "-", path.string()}, options.plutil);
    if (!listed) return fail("Couldn't read iTerm's profiles: " + listed.error().message);
    TRY(Json profiles, parse_json(*listed));

    std::optional<std::string> guid;
    if (auto g = plutil({"-extract", "Default Bookmark Guid", "raw", "-o", "-", path.string()}, options.plutil))
        guid = std::string(utf8::trim(*g));
    return parse(profiles, guid);
}

namespace {
std::mutex g_plutil_mutex;
std::filesystem::path g_plutil;  // empty: kPlutil
}  // namespace

std::filesystem::path command_plutil() {
    std::lock_guard lock(g_plutil_mutex);
    return g_plutil.empty() ? std::filesystem::path(kPlutil) : g_plutil;
}

namespace testing {
void set_plutil(std::filesystem::path program) {
    std::lock_guard lock(g_plutil_mutex);
    g_plutil = std::move(program);
}
}  // namespace testing

}  // namespace corvex::iterm
