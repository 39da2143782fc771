/*
 * Turns a secret's source into its value and holds the checks on names, values and references.
 * resolve copies a pasted value as it stands, asks the vault by key, or runs op through
 * values_read_op; the last two then apply check_value. A failure around op goes through
 * values_op_failed, which splits it: the detail goes to env.note, while the caller gets one fixed
 * sentence. The vault, the op path and the time limit come in with Env, so these functions share
 * no changing state.
 */
#include "secret_request/values.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "command/call.hpp"
#include "companion/acp.hpp"
#include "logbook/logbook.hpp"
#include "platform/off_main.hpp"
#include "platform/platform.hpp"

namespace corvex::secret_request {

namespace fs = std::filesystem;

// The overwrite has to come before clear(), which sets the size to 0 and would leave nothing to
// cover. OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not
// read again.
void wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

Secret& Secret::operator=(const Secret& other) {
    // Without this test, assigning a value to itself would wipe the bytes about to be copied. The
    // old value is wiped first because the string assignment may free its buffer with the bytes
    // still in it.
    if (this != &other) {
        wipe();
        m_value = other.m_value;
    }
    return *this;
}

Secret::Secret(Secret&& other) noexcept : m_value(std::move(other.m_value)) { other.wipe(); }

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        wipe();
        m_value = std::move(other.m_value);
        other.wipe();
    }
    return *this;
}

Secret::~Secret() { wipe(); }

void Secret::wipe() { secret_request::wipe(m_value); }

std::string Source::label() const {
    switch (kind) {
    case Kind::OnePassword: return "1Password";
    case Kind::Vault: return std::string(kVaultName);
    case Kind::Pasted: return "pasted";
    }
    return "pasted";
}

bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!letter(name[0])) return false;
    for (char c : name.substr(1))
        if (!letter(c) && !(c >= '0' && c <= '9')) return false;
    return true;
}

// The lower bound counts characters and the upper one bytes. "éé" is 4 bytes of UTF-8 but 2
// characters, so it is refused; text that is not UTF-8 is counted in bytes. Exactly 16384 bytes
// still pass.
Status check_value(std::string_view value) {
    const std::size_t chars = utf8::valid(value) ? utf8::count(value) : value.size();
    if (chars < 4) return fail("The value is shorter than 4 characters.");
    if (value.size() > 16384 || value.find('\0') != std::string_view::npos)
        return fail("The value is longer than 16 KB or holds a NUL byte.");
    return {};
}

Result<std::string> clean_op_ref(std::string_view text) {
    static constexpr std::string_view kBad = "A 1Password reference looks like op://vault/item/field.";
    const std::string_view t = utf8::trim(text);
    if (t.size() <= 4 || !t.starts_with("op://") || t.size() > 512) return fail(std::string(kBad));
    for (std::size_t pos = 0; pos < t.size();) {
        auto c = utf8::next(t, pos);
        if (!c || utf8::is_control(*c)) return fail(std::string(kBad));
    }
    const std::string_view rest = t.substr(5);
    const auto first = rest.find('/');
    if (first == std::string_view::npos || first == 0) return fail(std::string(kBad));
    const auto second = rest.find('/', first + 1);
    if (second == std::string_view::npos || second == first + 1 || second + 1 >= rest.size())
        return fail(std::string(kBad));
    return std::string(t);
}

std::string project_id(std::string_view project) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(project.data()), project.size(), digest);
    std::string out;
    // Six bytes give 12 hex digits. Stored vault keys contain this id, so a change to the length
    // or the hash makes existing items unfindable.
    for (int i = 0; i < 6; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

std::string item_key(std::string_view project, std::string_view item) {
    return "secret:" + project_id(project) + ":" + std::string(item);
}

const std::vector<std::string>& setup_hints() {
    static const std::vector<std::string> hints = {
        "Install the 1Password CLI: brew install 1password-cli (or from https://developer.1password.com/docs/cli).",
        "In the 1Password app, turn on Settings \u203a Developer \u203a Integrate with 1Password CLI.",
        "Copy a field's reference (op://vault/item/field) from its menu: Copy Secret Reference.",
    };
    return hints;
}

Env Env::app(command::Host* host) {
    Env env;
    env.data = platform::app_data_dir();
    env.logbook = logbook::dir(env.data);
    env.op = acp::which("op");
    env.vault = access::keychain();
    // The callback keeps the bare host pointer, so the host must outlive every copy of this Env.
    // With a null host, notes are dropped.
    env.note = [host](const std::string& text) {
        if (!host) return;
        Json payload = Json::object();
        payload["text"] = text;
        try {
            host->emit("secret-note", payload);
        } catch (const std::exception&) {
            // A note that cannot be shown is dropped.
        }
    };
    return env;
}

namespace {

Result<Secret> values_op_failed(const Env& env, const std::string& message) {
    if (env.note) env.note("1Password: " + message);
    return fail(std::string(kOpFailed));
}

Result<Secret> values_read_op(const Env& env, const std::string& reference) {
    if (!env.op) {
        std::string m = "The 1Password CLI (op) is not installed.";
        for (const auto& h : setup_hints()) m += " " + h;
        return values_op_failed(env, m);
    }
    // Without --no-newline, the line end that op prints would become part of the secret.
    process::Command c(env.op->string(), {"read", "--no-newline", reference});
    auto ran = off_main::output_within(std::move(c), env.op_limit, {.out_limit = 1u << 20});
    if (!ran) {
        const std::string& why = ran.error().message;
        // This depends on the wording of the runner's error; if that text changes, a timeout falls
        // through to the general message below.
        if (why.starts_with("timed out"))
            return values_op_failed(env, fmt::format("op did not answer within {} s (is 1Password locked?).",
                                                     env.op_limit.count()));
        return values_op_failed(env, "op: " + why);
    }
    // The output moves into a Secret before the exit status is looked at, so the failure returns
    // below wipe it too.
    Secret out(std::move(ran->out));
    if (!ran->status.success() || ran->out_too_large) {
        std::string line = "no answer";
        std::istringstream err(ran->err);
        std::string l;
        while (std::getline(err, l)) {
            auto t = utf8::trim(l);
            if (!t.empty()) {
                std::string text = utf8::lossy(t);
                // The person sees this line; the reference is not repeated in it.
                for (auto at = text.find(reference); !reference.empty() && at != std::string::npos;
                     at = text.find(reference, at))
                    text.replace(at, reference.size(), "the reference");
                // Shortening comes after the replacement, since a cut through the reference would
                // leave a part that the search no longer matches.
                line = utf8::shortened(text, 200);
                break;
            }
        }
        return values_op_failed(env, "op could not read that reference: " + line);
    }
    // check_value accepts bytes that are not UTF-8, so this has to be tested separately.
    if (!utf8::valid(out.reveal())) return values_op_failed(env, "op's answer is not text.");
    if (auto ok = check_value(out.reveal()); !ok) return values_op_failed(env, ok.error().message);
    return out;
}

}  // namespace

Result<Secret> resolve(const Env& env, const Source& source) {
    switch (source.kind) {
    case Source::Kind::Pasted: return source.value;
    case Source::Kind::Vault: {
        // A missing vault and a missing item end in the same error.
        auto got = env.vault ? env.vault->get(source.key) : std::nullopt;
        if (!got) return fail("The " + std::string(kVaultName) + " has no such item for this project.");
        Secret value(std::move(*got));
        TRY_VOID(check_value(value.reveal()));
        return value;
    }
    case Source::Kind::OnePassword: return values_read_op(env, source.reference);
    }
    return fail("Pick where the value comes from.");
}

}  // namespace corvex::secret_request
