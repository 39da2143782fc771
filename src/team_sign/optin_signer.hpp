// The turn-on of task pickup: this computer builds the statement itself,
// checks it, signs it with the task pickup key and gives it to the
// companion's command line, which carries it to the person's team. Every
// outcome is one answer object; `turn_on` blocks for the companion's runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "chat_key/keys.hpp"
#include "companion/cloud_run.hpp"
#include "team_sign/refusal.hpp"

namespace corvex::optin_signer {

class Link {
public:
    virtual ~Link() = default;
    virtual std::optional<std::string> instance() = 0;
    // Whether the companion can turn task pickup on from here.
    virtual bool offered() = 0;
    // The turn-on run with `text` on standard input; "app_only" without an
    // app key (nothing runs then), else the runner's sentence.
    virtual instance::Outcome turn_on(const std::string& text) = 0;
};

class Keys {
public:
    virtual ~Keys() = default;
    virtual Result<chat_key::OptinKey> key() = 0;
    virtual void signed_turn_on(std::string_view key_id, std::int64_t vaults) = 0;
};

// The companion of this computer, run in the project folder.
class Local final : public Link {
public:
    explicit Local(std::string folder) : m_folder(std::move(folder)) {}
    std::optional<std::string> instance() override;
    bool offered() override;
    instance::Outcome turn_on(const std::string& text) override;

private:
    std::string m_folder;
};

class ThisComputer final : public Keys {
public:
    Result<chat_key::OptinKey> key() override;
    void signed_turn_on(std::string_view key_id, std::int64_t vaults) override;
};

inline constexpr std::string_view kNoFolder =
    "Open a project folder first, then turn task pickup on. Task pickup was not turned on.";

// The JSON object of a run's output: the whole text, else the last line that
// is one.
std::optional<Json> answer_doc(std::string_view text);
// The first non-empty trimmed line of standard error, then of standard
// output, cut to 300 characters; a fixed sentence when there is none.
std::string first_line(std::string_view out, std::string_view err);
// The document's known refusal code.
std::optional<std::string> engine_code(const Json& doc);
bool says_no_optin_key(const Json& doc);

Json turn_on(Link& link, Keys& keys, const std::vector<std::string>& vaults, const std::optional<Json>& daily_budget,
             const std::optional<std::string>& prev_optin_id);

}  // namespace corvex::optin_signer
