/*
 * Manages a single Lead token, of which only the SHA-256 digest is kept, in memory and in a small
 * JSON file. `init` loads that file and sets the directory `create` needs; `create` replaces the
 * token, `revoke` drops it and `check` compares a presented one against the digest. They all share
 * one store behind a lock that can fail to be taken, and each handles that case. The token's plain
 * text leaves only through the result of `create`.
 */
#include "orchestrator/lead.hpp"

#include <openssl/crypto.h>

#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/poison_lock.hpp"
#include "base/state_file.hpp"
#include "base/text.hpp"
#include "command/registry.hpp"
#include "callers/tokens.hpp"
#include "platform/platform.hpp"

namespace corvex::lead {
namespace {

namespace fs = std::filesystem;

struct Store {
    std::optional<fs::path> dir;
    Log log;
    // Lower-case hex; empty means that no token is active.
    std::optional<std::string> sha256;
    std::uint64_t created = 0;
};

Poisonable<Store>& store() {
    static auto* s = new Poisonable<Store>;
    return *s;
}

constexpr std::string_view kFile = "lead-token.json";

// SHA-256 gives 32 bytes, so 64 hex digits. Capitals fail, which is why `init` lowers the text
// first.
bool lower_hex64(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!text::is_ascii_digit(c) && !(c >= 'a' && c <= 'f')) return false;
    return true;
}

// `created` is null without a digest, because `revoke` leaves the old time in the store.
Json status_of(const std::optional<std::string>& digest, std::uint64_t created) {
    Json out = Json::object();
    out["active"] = digest.has_value();
    out["created"] = digest ? Json(created) : Json(nullptr);
    return out;
}

}  // namespace

void init(const fs::path& data_dir, Log log) {
    std::optional<std::string> digest;
    std::uint64_t created = 0;
    if (auto bytes = state_file::read_bytes(data_dir / kFile, 64 * 1024); bytes && *bytes) {
        // With exceptions off, broken JSON gives a discarded value that is no object, so a damaged
        // file simply means no token.
        Json doc = Json::parse(**bytes, nullptr, false);
        if (doc.is_object()) {
            auto sha = doc.find("sha256");
            if (sha != doc.end() && sha->is_string()) {
                std::string d = text::lower_ascii(sha->get<std::string>());
                if (lower_hex64(d)) {
                    digest.emplace(d);  // a copy: moving it trips a false -Warray-bounds in g++ 12
                    auto c = doc.find("created");
                    // A negative, fractional or missing time leaves 0, and the digest is still
                    // used.
                    if (c != doc.end() && c->is_number_unsigned()) created = c->get<std::uint64_t>();
                    else if (c != doc.end() && c->is_number_integer() && c->get<std::int64_t>() >= 0)
                        created = static_cast<std::uint64_t>(c->get<std::int64_t>());
                }
            }
        }
    }
    if (auto held = store().lock()) {
        (**held).dir = data_dir;
        (**held).log = std::move(log);
        (**held).sha256 = std::move(digest);
        (**held).created = created;
    }
}

Result<std::string> create() {
    std::string token = std::string(kPrefix) + caller::fresh_token();
    const std::string digest = caller::sha256_hex(token);
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const std::uint64_t created =
        since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    auto held = store().lock();
    if (!held) return fail("busy");
    Store& s = **held;
    if (!s.dir) return fail("The app's data directory is not set up yet.");
    Json doc = Json::object();
    doc["sha256"] = digest;
    doc["created"] = created;
    // The file is written before memory changes: if the write fails, the previous token goes on
    // working and the new one is never handed out.
    TRY_VOID(state_file::write_atomic(*s.dir / kFile, doc.dump(), {.mode = 0600}));
    s.sha256 = digest;
    s.created = created;
    return token;
}

Status revoke() {
    auto held = store().lock();
    if (!held) return fail("busy");
    Store& s = **held;
    // Memory is cleared first, so the token stops working in this process even if removing the
    // file fails.
    s.sha256.reset();
    if (!s.dir) return {};
    std::error_code ec;
    fs::remove(*s.dir / kFile, ec);
    // A file that is already gone counts as removed.
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
    return {};
}

Json status() {
    std::optional<std::string> digest;
    std::uint64_t created = 0;
    if (auto held = store().lock()) {
        digest = (**held).sha256;
        created = (**held).created;
    }
    return status_of(digest, created);
}

void log(std::string_view kind, std::string_view summary) {
    Json record = Json::object();
    record["kind"] = std::string(kind);
    record["by"] = "the person";
    record["summary"] = std::string(summary);
    Log to;
    // The callback is copied out and run after the lock is released, so it may use this store
    // itself without a deadlock.
    if (auto held = store().lock()) to = (**held).log;
    if (to) to(record);
}

std::optional<std::string> env_token() {
    // A blank value counts as unset. Other values are returned untrimmed; `check` does the
    // trimming.
    auto value = platform::env_text("CORVEX_CLOUD_LEAD");
    if (!value || text::trim_ascii(*value).empty()) return std::nullopt;
    return value;
}

bool check(std::string_view token) {
    const std::string_view t = text::trim_ascii(token);
    // Cheap bounds on the trimmed text come first, so implausible input is never hashed.
    if (t.size() < 11 || t.size() > 200 || !t.starts_with(kPrefix)) return false;
    std::optional<std::string> stored;
    if (auto held = store().lock()) stored = (**held).sha256;
    if (!stored) return false;
    const std::string digest = caller::sha256_hex(t);
    // `CRYPTO_memcmp` takes the same time wherever the digests differ, but it needs equal lengths,
    // so the sizes are compared first.
    return digest.size() == stored->size() && CRYPTO_memcmp(digest.data(), stored->data(), digest.size()) == 0;
}

void register_commands(command::Registry& registry) {
    registry.add("lead_token_status", [](command::Call&) -> Result<Json> { return status(); });
    registry.add("lead_token_create", [](command::Call&) -> Result<Json> {
        // Read before `create`, after which the status would be active either way.
        const bool was_active = status()["active"].get<bool>();
        TRY(std::string token, create());
        log("lead.created", was_active ? "Replaced the Lead token; the old one no longer works." : "Created a Lead token.");
        Json out = status();
        out["token"] = std::move(token);
        return out;
    });
    registry.add("lead_token_revoke", [](command::Call&) -> Result<Json> {
        // A failed revoke returns here, so the log records only completed ones.
        TRY_VOID(revoke());
        log("lead.revoked", "Revoked the Lead token.");
        return status();
    });
}

void reset_for_tests() {
    if (auto held = store().lock()) **held = Store{};
}

}  // namespace corvex::lead
