// Host facts (one ssh run) and the work area (~/src and the Orchestrator's
// private folder).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace corvex::remote_setup {

// An empty optional keeps "could not be told" apart from a real zero, false or empty text, while a
// plain member stays false or empty until something sets it.
struct Facts {
    std::string user;
    std::optional<std::uint32_t> uid;
    bool admin = false;
    std::string kernel;
    std::string libc;
    std::optional<std::uint64_t> disk_free;
    std::optional<std::uint64_t> disk_total;
    std::optional<std::string> node;
    bool nvm = false;
    std::optional<std::string> python3;
    bool curl = false;
    std::optional<std::string> pkg;
    std::optional<bool> linger;
    std::optional<std::string> limits;
    std::string hostname;
    bool src = false;
    std::optional<std::string> orch;
    Json to_json() const;
};

std::string facts_script();
// Takes output already split into named sections, so it needs no connection; the names have to
// match those the script prints.
Facts parse_facts(const std::map<std::string, std::string>& sections);

[[nodiscard]] std::expected<Facts, std::string> facts(const std::string& alias);
[[nodiscard]] std::optional<std::string> folders(const std::string& alias);

}  // namespace corvex::remote_setup
