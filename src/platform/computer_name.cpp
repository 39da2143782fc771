/*
 * Works out what this computer is called, as one label for display and a list of host names.
 * `read` builds both from the environment and the kernel, passing them through `clean_label` and
 * `clean_hosts`, and `get` keeps the first result for the life of the process. The replaceable
 * host name sits behind a mutex and feeds the label only.
 */
#include "platform/computer_name.hpp"

#include <unistd.h>

#include <array>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "platform/platform.hpp"

namespace corvex::computer_name {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return std::string(text);
}

std::string lower_ascii(std::string text) {
    // The cast matters: `std::tolower` is undefined for negative values, which a plain `char` can
    // hold for non-ASCII bytes.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::optional<std::string> kernel_host_name() {
    std::array<char, 256> buffer{};
    // The buffer starts zeroed and its last byte is never offered to the call, so the name is
    // terminated even if it is cut short.
    if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
    return std::string(buffer.data());
}

std::mutex g_host_name_mutex;
std::function<std::optional<std::string>()> g_host_name;

// The kernel's host name as the device label reads it: tests may replace it.
std::optional<std::string> label_host_name() {
    {
        // The replacement runs with the lock held, so it must not call `set_host_name` itself.
        std::lock_guard lock(g_host_name_mutex);
        if (g_host_name) return g_host_name();
    }
    std::array<char, 256> buffer{};
    if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
    return std::string(buffer.data());
}

}  // namespace

Json ComputerName::to_json() const {
    Json out = Json::object();
    // The key is always present, with null for an unknown name.
    out["name"] = name ? Json(*name) : Json(nullptr);
    out["hosts"] = hosts;
    return out;
}

// Dots go before the suffix, so "Mac.LOCAL." becomes "Mac.LOCAL" and then "Mac". Of names that
// differ only in case, the first spelling is kept.
std::vector<std::string> clean_hosts(const std::vector<std::string>& candidates) {
    std::vector<std::string> out;
    for (const auto& candidate : candidates) {
        std::string text = trim(candidate);
        while (!text.empty() && text.back() == '.') text.pop_back();
        if (lower_ascii(text).ends_with(".local")) text.resize(text.size() - 6);
        text = trim(text);
        if (text.empty()) continue;
        bool seen = false;
        for (const auto& kept : out) seen = seen || lower_ascii(kept) == lower_ascii(text);
        if (!seen) out.push_back(std::move(text));
    }
    return out;
}

std::optional<std::string> clean_label(std::string_view text) {
    const std::string decoded = utf8::lossy(text);
    std::string kept;
    std::size_t pos = 0;
    while (auto c = utf8::next(decoded, pos)) {
        if (!utf8::is_control(*c)) utf8::append(kept, *c);
    }
    const std::string_view trimmed = utf8::trim(kept);
    std::string first;
    std::size_t count = 0;
    pos = 0;
    // Counts code points, not bytes, so the cut never splits a character. The second trim below
    // removes a space that the cut may have left at the end.
    while (count < 64) {
        auto c = utf8::next(trimmed, pos);
        if (!c) break;
        utf8::append(first, *c);
        ++count;
    }
    const std::string_view label = utf8::trim(first);
    if (label.empty() || label.front() == '-') return std::nullopt;
    return std::string(label);
}

std::optional<std::string> device_label() {
    if (auto name = platform::env_text("COMPUTERNAME")) {
        // A COMPUTERNAME that cleans to nothing falls through to the host name.
        if (auto label = clean_label(*name)) return label;
    }
    auto host = label_host_name();
    if (!host) return std::nullopt;
    const std::string out = utf8::lossy(*host);
    // Without a newline `find` gives npos and the whole text is kept. "desk.lan" ends up as
    // "desk".
    std::string_view line = std::string_view(out).substr(0, out.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = utf8::trim(line);
    return clean_label(line.substr(0, line.find('.')));
}

// Label and host are looked up separately, so either can be missing while the other is there.
ComputerName read() {
    ComputerName out;
    if (auto label = device_label()) {
        auto name = trim(*label);
        if (!name.empty()) out.name = std::move(name);
    }
    if (auto host = kernel_host_name()) out.hosts = clean_hosts({*host});
    return out;
}

ComputerName get() {
    static std::once_flag once;
    static ComputerName cached;
    // Threads that arrive during the first read wait for it; a host name changed later is not
    // noticed until the process restarts.
    std::call_once(once, [] { cached = read(); });
    return cached;
}

namespace testing {

void set_host_name(std::function<std::optional<std::string>()> host_name) {
    std::lock_guard lock(g_host_name_mutex);
    g_host_name = std::move(host_name);
}

}  // namespace testing

}  // namespace corvex::computer_name
