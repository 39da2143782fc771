/*
 * Turns the environment, the device directory and the machine's memory into two environment
 * variables for the web engine. The functions that decide take their inputs as arguments, while
 * choose_painting and size_page_heap gather the real values and store the outcome. An unset
 * variable travels as nullopt, which keeps it distinct from one set to an empty string.
 */
#include "shell/linux_webkit.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <unistd.h>

#include <system_error>

#include "base/utf8.hpp"

namespace corvex::linux_webkit {

namespace {

// Decodes whole characters, since white space may take several bytes. The end follows the last
// character that is not a space, so inner spaces stay: " a b " gives "a b".
std::string_view trim(std::string_view text) {
    size_t begin = 0, end = 0, pos = 0;
    bool seen = false;
    while (pos < text.size()) {
        size_t at = pos;
        auto c = utf8::next(text, pos);
        if (!c) break;
        if (!utf8::is_space(*c)) {
            if (!seen) begin = at;
            seen = true;
            end = pos;
        }
    }
    return seen ? text.substr(begin, end - begin) : std::string_view();
}

// The graphics driver's reading of a yes/no variable.
bool mesa_true(std::string_view value) {
    if (!utf8::valid(value)) return false;
    std::string_view v = trim(value);
    for (std::string_view yes : {"1", "true", "y", "yes"})
        if (v.size() == yes.size() && g_ascii_strncasecmp(v.data(), yes.data(), v.size()) == 0) return true;
    return false;
}

}  // namespace

bool prime_offload(std::optional<std::string_view> value) {
    return value && utf8::valid(*value) && trim(*value) == "1";
}

bool wayland_session(std::optional<std::string_view> display, std::optional<std::string_view> session_type) {
    if (display && !display->empty()) return true;
    // The size is compared first because the next call looks at seven bytes only; without it
    // "wayland-x" would match and a shorter view would be read past its end.
    return session_type && session_type->size() == 7 &&
           g_ascii_strncasecmp(session_type->data(), "wayland", 7) == 0;
}

bool paint_on_cpu(std::optional<std::string_view> cpu_rendering, std::optional<std::string_view> always_software,
                  bool render_node) {
    // Presence alone is the person's choice: even "0" or an empty value leaves the variable
    // untouched.
    if (cpu_rendering) return false;
    return !render_node || (always_software && mesa_true(*always_software));
}

bool has_render_node(const std::filesystem::path& dri) {
    std::error_code ec;
    // A missing or unreadable directory sets ec instead of throwing, and the answer is then false.
    for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.starts_with("renderD") && ::access(it->path().c_str(), R_OK | W_OK) == 0) return true;
    }
    return false;
}

void choose_painting() {
    auto env = [](const char* name) -> std::optional<std::string_view> {
        const char* v = g_getenv(name);
        return v ? std::optional<std::string_view>(v) : std::nullopt;
    };
    if (paint_on_cpu(env("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), env("LIBGL_ALWAYS_SOFTWARE"), has_render_node("/dev/dri")))
        g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", TRUE);
}

std::optional<unsigned long long> page_heap_ram(std::optional<std::string_view> forced, unsigned long long physical,
                                                unsigned long long cap) {
    if (forced || physical <= cap) return std::nullopt;
    return cap;
}

void size_page_heap() {
    long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return;  // unknown: the engine's own reading stands
    const char* forced = g_getenv("JSC_forceRAMSize");
    // With 16 GiB and no forced value the result is the default cap, written as 8589934592; at
    // exactly 8 GiB nothing is set.
    auto ram = page_heap_ram(forced ? std::optional<std::string_view>(forced) : std::nullopt,
                             static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page));
    if (ram) g_setenv("JSC_forceRAMSize", fmt::to_string(*ram).c_str(), TRUE);
}

}  // namespace corvex::linux_webkit
