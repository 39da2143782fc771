#include "platform/computer_name.hpp"

#include <unistd.h>

#include <array>
#include <mutex>

#include <nlohmann/json.hpp>

#include "cloud/cloud_connect.hpp"

namespace corvex::computer_name {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return std::string(text);
}

std::string lower_ascii(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::optional<std::string> kernel_host_name() {
    std::array<char, 256> buffer{};
    if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
    return std::string(buffer.data());
}

}  // namespace

Json ComputerName::to_json() const {
    Json out = Json::object();
    out["name"] = name ? Json(*name) : Json(nullptr);
    out["hosts"] = hosts;
    return out;
}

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

ComputerName read() {
    ComputerName out;
    if (auto label = cloud_connect::device_label()) {
        auto name = trim(*label);
        if (!name.empty()) out.name = std::move(name);
    }
    if (auto host = kernel_host_name()) out.hosts = clean_hosts({*host});
    return out;
}

ComputerName get() {
    static std::once_flag once;
    static ComputerName cached;
    std::call_once(once, [] { cached = read(); });
    return cached;
}

}  // namespace corvex::computer_name
