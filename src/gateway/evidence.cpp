/*
 * Asks the companion to check its own two record chains and to export its evidence, and turns the
 * answers into small JSON documents. Both jobs read the capabilities document first: it decides
 * between the newer way, whose answers carry a `kind`, and an older command that answers in
 * another shape. Small readers take members out of the companion's JSON, so that a missing or
 * mistyped one becomes null instead of an exception. A check always yields a document, while an
 * export yields either a document or one sentence saying why not. The export lock is the only
 * state kept here, and it spans the whole run of the companion.
 */
#include "gateway/evidence.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "companion/instance.hpp"
#include "gateway/report.hpp"
#include "gateway/health.hpp"
#include "gateway/intel.hpp"

namespace corvex::evidence {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Applies to each run, so asking for the two chains one after the other can take up to 2 x 180 =
// 360 s.
constexpr std::chrono::seconds kVerifyLimit{180};
constexpr std::chrono::seconds kExportLimit{300};

std::mutex g_export;  // held for one whole export

// The pointer leads into `doc` and is good only while `doc` lives unchanged. A member that holds
// JSON null is found and gives a pointer; only a missing member, or a `doc` that is not an object,
// gives nullptr.
const Json* evidence_member(const Json& doc, const char* name) {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(name);
    return it == doc.end() ? nullptr : &*it;
}

// Only a real JSON boolean counts: 1 or "true" reads as none, which `chain` then shows as null
// rather than as false.
std::optional<bool> flag(const Json& doc, const char* name) {
    const Json* v = evidence_member(doc, name);
    if (v && v->is_boolean()) return v->get<bool>();
    return std::nullopt;
}

// The JSON parser stores integers from 0 upward as unsigned, so a negative number, a fraction or a
// string reads as none.
std::optional<std::uint64_t> whole(const Json& doc, const char* name) {
    const Json* v = evidence_member(doc, name);
    if (v && v->is_number_unsigned()) return v->get<std::uint64_t>();
    return std::nullopt;
}

// Copies the member whatever its type, for values that are passed on unread; a missing one becomes
// null.
Json given(const Json& doc, const char* name) {
    const Json* v = evidence_member(doc, name);
    return v ? *v : Json();
}

// Without a capabilities document nothing is listed, so callers fall through to the older
// commands.
bool lists(const std::optional<Json>& caps, const char* group, const char* verb) {
    return caps && intel::verb_via(*caps, group, verb).has_value();
}

// For exports whose outcome is unknown: the companion may have written part of the folder, so the
// person is sent to look at it first. A second try with the same name would be refused if the
// folder is there.
std::string no_answer(const std::string& target) {
    return "Corvex did not answer in time. Look into " + target + " before you export again.";
}

}  // namespace

// All four keys are set on each call, so a reader can tell "not told" (null) from false or 0.
// `chain(true, 12, Json(), std::nullopt)` gives valid true, entries 12 and null for the other two.
Json chain(std::optional<bool> valid, std::optional<std::uint64_t> entries, const Json& first_invalid_at,
           std::optional<bool> present) {
    Json c = Json::object();
    c["valid"] = valid ? Json(*valid) : Json();
    c["entries"] = entries ? Json(*entries) : Json();
    c["first_invalid_at"] = first_invalid_at;
    c["present"] = present ? Json(*present) : Json();
    return c;
}

Json verify() {
    const auto caps = health::caps();
    const char* ledger_group = nullptr;
    // "ledger" is preferred when both groups list the verb. The group found only selects the way
    // to ask; the command line run below is "savings verify" in either case.
    if (lists(caps, "ledger", "verify")) {
        ledger_group = "ledger";
    } else if (lists(caps, "savings", "verify")) {
        ledger_group = "savings";
    }
    // Both chains must be listed, or neither is asked on its own: with only `audit` listed, the
    // combined command answers for both, so `via` is true of the whole document.
    const bool per_chain = ledger_group && lists(caps, "audit", "verify");

    Json doc = Json::object();
    // Both start as JSON null and stay so when their question gets no answer, so one chain can
    // fail without hiding the other.
    Json audit, ledger;
    if (per_chain) {
        doc["via"] = "verify";
        if (auto a = health::kind_doc(caps, "audit", "verify", "audit.verify", {"audit", "verify", "--json"}, {},
                                      kVerifyLimit)) {
            audit = chain(flag(*a, "valid"), whole(*a, "total_entries"), given(*a, "first_invalid_at"),
                          flag(*a, "source_present"));
        }
        if (auto l = health::kind_doc(caps, ledger_group, "verify", "ledger.verify", {"savings", "verify", "--json"},
                                      {}, kVerifyLimit)) {
            ledger = chain(flag(*l, "valid"), whole(*l, "total"), given(*l, "first_invalid_at"), std::nullopt);
        }
    } else {
        doc["via"] = "value";
        if (auto ran = instance::cli_json({"value", "--all", "--json"}, kVerifyLimit)) {
            // The combined document uses other names: `intact` becomes `valid`. It is not asked
            // for presence, so `present` is null. A chain that is not an object gives null as a
            // whole.
            auto summary = [&](const char* name) -> Json {
                const Json* c = evidence_member(ran->doc, name);
                if (!c || !c->is_object()) return nullptr;
                return chain(flag(*c, "intact"), whole(*c, "entries"), given(*c, "first_invalid_at"), std::nullopt);
            };
            audit = summary("audit");
            ledger = summary("ledger");
        }
    }
    doc["audit"] = audit;
    doc["ledger"] = ledger;
    // One answered chain is enough to leave `error` out. With none, the presence of the binary
    // decides which of the two sentences fits.
    if (audit.is_null() && ledger.is_null()) {
        doc["error"] = instance::binary() ? "Corvex gave no verification document." : "cor-vex is not on the login PATH.";
    }
    doc["at"] = now_ms();
    return doc;
}

// With only digits and "-" after the prefix, the name cannot hold a path separator or "..", so the
// target stays directly inside the chosen folder. "corvex-evidence-12-3" passes; the bare prefix
// does not.
bool export_name_ok(std::string_view name) {
    if (!name.starts_with(kExportPrefix)) return false;
    std::string_view rest = name.substr(kExportPrefix.size());
    if (rest.empty() || rest.size() > 40) return false;
    for (char c : rest) {
        if (!(c >= '0' && c <= '9') && c != '-') return false;
    }
    return true;
}

Result<Json> export_evidence(std::string_view parent, std::string_view name) {
    // Trying instead of waiting keeps a second caller from blocking for up to 300 s. The lock is
    // released on every return below.
    std::unique_lock running(g_export, std::try_to_lock);
    if (!running.owns_lock()) return fail("An export is already running.");

    const fs::path folder{std::string(parent)};
    std::error_code ec;
    // A relative path is refused because it would depend on the process's working directory. The
    // `ec` overload makes a failed lookup read as "not a folder" instead of throwing.
    if (!folder.is_absolute() || !fs::is_directory(folder, ec)) return fail("Choose a folder that exists.");
    if (!export_name_ok(name)) return fail("Bad folder name.");

    const std::string target = (folder / std::string(name)).string();
    // A dangling link is something too: never follow it.
    struct stat st{};
    if (::lstat(target.c_str(), &st) == 0) return fail(target + " exists already.");

    const auto caps = health::caps();
    Json out = Json::object();
    if (lists(caps, "evidence", "export")) {
        auto ran = instance::cli_json({"evidence-export", "--json", "--output", target}, kExportLimit);
        if (!ran) return fail(no_answer(target));
        const Json& doc = ran->doc;
        const Json* kind = evidence_member(doc, "kind");
        // The refusal is tested before the expected kind, so that the companion's own message
        // reaches the person and not the "did not answer" sentence.
        if (kind && *kind == "error") {
            const Json* error = evidence_member(doc, "error");
            const Json* message = error ? evidence_member(*error, "message") : nullptr;
            return fail(message && message->is_string() ? message->get<std::string>()
                                                        : std::string("Corvex refused the export."));
        }
        if (!kind || *kind != "evidence.export") return fail(no_answer(target));
        out["via"] = "contract";
        const Json* output = evidence_member(doc, "output");
        // The companion's own path wins; the requested one stands in when it gives none.
        out["output"] = output && output->is_string() ? *output : Json(target);
        const Json* files = evidence_member(doc, "files");
        if (files && files->is_array()) {
            Json rows = Json::array();
            // Just these three members are taken over, so anything else the companion adds to a
            // file entry is dropped; a missing one becomes null.
            for (const Json& f : *files) {
                Json row = Json::object();
                row["path"] = given(f, "path");
                row["bytes"] = given(f, "bytes");
                row["sha256"] = given(f, "sha256");
                rows.push_back(std::move(row));
            }
            out["files"] = std::move(rows);
        } else {
            // Null means that no list was given, unlike an empty array, which means a list without
            // files.
            out["files"] = nullptr;
        }
        out["audit"] = given(doc, "audit");
        out["ledger"] = given(doc, "ledger");
        return out;
    }

    // This answer is not checked by `kind`, so success is judged by the exit result together with
    // an `output` string. The result has no `audit` or `ledger` keys, and `files` is null.
    auto ran = instance::cli_json({"evidence-export", "--format", "json", "--output", target}, kExportLimit);
    const Json* output = ran ? evidence_member(ran->doc, "output") : nullptr;
    if (!ran || !ran->success || !output || !output->is_string()) return fail(no_answer(target));
    out["via"] = "3.12";
    out["output"] = *output;
    out["files"] = nullptr;
    return out;
}

}  // namespace corvex::evidence
