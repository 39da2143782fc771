#include "usage_state/usage_state.hpp"

#include <cstdint>
#include <initializer_list>

#include "base/utf8.hpp"
#include "cloud/cloud_doc.hpp"

namespace corvex::usage_state {
namespace {

__extension__ typedef unsigned __int128 Wide;

// A figure of a quota entry; a negative integer reads 0, a negative
// fraction or anything but a number reads none.
std::optional<std::uint64_t> figure(const Json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end()) return std::nullopt;
    if (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() < 0) return 0;
    return cloud::count_of(*it);
}

// The member trimmed when it is a string that is one of `words`.
Json word_of(const Json& entry, const char* key, std::initializer_list<std::string_view> words) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return nullptr;
    const std::string_view trimmed = utf8::trim(it->get_ref<const std::string&>());
    for (auto w : words) {
        if (trimmed == w) return std::string(trimmed);
    }
    return nullptr;
}

}  // namespace

std::optional<Json> quota_row(const Json& quotas, std::string_view resource) {
    if (!quotas.is_object()) return std::nullopt;
    auto found = quotas.find(std::string(resource));
    if (found == quotas.end() || !found->is_object()) return std::nullopt;
    const Json& entry = *found;
    const auto limit = figure(entry, "limit");
    const auto used = figure(entry, "used");
    if (!limit || !used) return std::nullopt;
    if (resource == "model_credit_usd_micros" && *limit == 0) return std::nullopt;

    Json state = word_of(entry, "state", {"ok", "warn", "full"});
    if (state.is_null()) {
        // In 128 bits, so neither product can overflow.
        const auto u5 = static_cast<Wide>(*used) * 5;
        const auto l4 = static_cast<Wide>(*limit) * 4;
        state = *used >= *limit ? "full" : u5 < l4 ? "ok" : "warn";
    }
    Json reset_at = nullptr;
    if (auto it = entry.find("reset_at"); it != entry.end() && it->is_string()) {
        const std::string_view trimmed = utf8::trim(it->get_ref<const std::string&>());
        if (!trimmed.empty()) reset_at = std::string(trimmed);
    }
    Json row = Json::object();
    row["resource"] = std::string(resource);
    row["limit"] = *limit;
    row["used"] = *used;
    row["reset_at"] = std::move(reset_at);
    row["state"] = std::move(state);
    row["next_step"] = word_of(entry, "next_step", {"top_up", "contact"});
    return row;
}

}  // namespace corvex::usage_state
