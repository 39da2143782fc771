/*
 * Builds a month's savings report from the companion's daily figures and writes it out as JSON and
 * CSV. month() fetches the document, rows_of() reduces it to one sorted row per date, and
 * assemble() adds the totals and the digest. sign() comes last, because it signs that digest.
 * body() defines what the digest covers and is also what the export contains, so the two stay
 * comparable. Missing prices stay empty all the way through instead of turning into zero.
 */
#include "gateway/savings.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/state_file.hpp"
#include "base/utf8.hpp"
#include "companion/instance.hpp"
#include "gateway/health.hpp"
#include "gateway/intel.hpp"
#include "gateway/words.hpp"
#include "platform/platform.hpp"

namespace corvex::support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gateway::member;

namespace {

// Part of the digested body and passed to both signing commands, so changing it changes every
// digest.
constexpr std::string_view kContract = "cloud-savings-report/1";
// Upper bound on the day count month() asks for.
constexpr std::int64_t kMaxDays = 400;

bool digit(char c) { return c >= '0' && c <= '9'; }

// A signed decimal number: an optional "+" or "-", then one or more digits.
std::optional<std::int64_t> signed_number(std::string_view text) {
    // There is no overflow check: day_number(), the one caller, passes at most four characters.
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (!digit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

// Days since 1970-01-01 in the proleptic Gregorian calendar; January and
// February count as months 13 and 14 of the year before.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    // The year is counted from March, which puts the leap day at its very end, where it shifts no
    // other month.
    y -= m <= 2 ? 1 : 0;
    // Division truncates toward zero; subtracting 399 first makes it round down for negative
    // years.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // March is month 0 and January month 10. The fraction yields the days before a month: April,
    // month 1, gives 155 / 5 = 31.
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Check with 1970-01-01: year 1969, era 4, year of era 369, day of year 306, day of era
    // 135080; 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// The test subtracts instead of adding, so the test itself cannot overflow.
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
    // Saturates: figures this large are already wrong, but never wrap to small ones.
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A missing, negative, fractional or non-numeric figure counts as 0, so one bad entry does not
// spoil the month.
std::uint64_t count_of(const Json& entry, const char* key) {
    const Json* v = member(entry, key);
    if (!v) return 0;
    // Unsigned comes first, because values above the signed 64-bit maximum would not survive the
    // signed read below.
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return 0;
}

// Null means the price is unknown, which is different from 0.
Json money(const std::optional<double>& usd) { return usd ? Json(*usd) : Json(); }

// Lower-case hex, or an empty string when the hash call fails.
std::string sha256_hex(std::string_view text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), md, &length, EVP_sha256(), nullptr) != 1) return {};
    std::string out;
    out.reserve(2 * length);
    // Two digits with a leading zero, so byte 7 becomes "07" and the length stays fixed.
    for (unsigned int k = 0; k < length; ++k) out += fmt::format("{:02x}", md[k]);
    return out;
}

// An unknown price leaves the CSV field empty; 1.5 becomes "1.50".
std::string cents(const std::optional<double>& usd) { return usd ? fmt::format("{:.2f}", *usd) : std::string(); }

// Reads two document shapes: a "days" array that states the tokens saved, or a "daily" array from
// which they are worked out. Entries without a usable date, or outside the month, are skipped. The
// result is sorted by date with no date twice, which assemble() takes for granted.
std::vector<DayRow> rows_of(const Json& doc, std::string_view month) {
    const Json* days = member(doc, "days");
    const bool from_days = days && days->is_array();
    const Json* entries = from_days ? days : member(doc, "daily");
    std::vector<DayRow> rows;
    if (!entries || !entries->is_array()) return rows;
    for (const Json& entry : *entries) {
        const Json* given = member(entry, "date");
        if (!given || !given->is_string()) continue;
        const std::string_view date = given->get_ref<const std::string&>();
        // `month` is seven characters such as "2024-05"; together with the length and the second
        // dash this keeps only dates of that month.
        if (date.size() != 10 || !date.starts_with(month) || date[7] != '-') continue;
        DayRow row;
        row.date = std::string(date);
        row.input = count_of(entry, "input_tokens");
        if (from_days) {
            row.saved = count_of(entry, "tokens_saved");
        } else {
            const std::uint64_t out = count_of(entry, "output_tokens");
            // Input 1000 and output 300 save 700. Output 1200 gives 0, as the unsigned subtraction
            // would wrap to a huge number.
            row.saved = row.input > out ? row.input - out : 0;
        }
        row.commands = count_of(entry, "commands");
        if (const Json* usd = member(entry, "saved_usd"); usd && usd->is_number()) row.usd = usd->get<double>();
        rows.push_back(std::move(row));
    }
    // Dates of equal width sort correctly as text. The stable sort keeps entries of one date in
    // document order, so the erase below keeps the first of them; duplicates are not added
    // together.
    std::stable_sort(rows.begin(), rows.end(), [](const DayRow& a, const DayRow& b) { return a.date < b.date; });
    rows.erase(std::unique(rows.begin(), rows.end(), [](const DayRow& a, const DayRow& b) { return a.date == b.date; }),
               rows.end());
    return rows;
}

// Accepts a signature only if the answer repeats the digest that was sent and has all four fields
// as strings; otherwise there is none.
std::optional<Signature> signature_of(const std::optional<instance::CliJson>& ran, const std::string& digest) {
    if (!ran) return std::nullopt;
    const Json& doc = ran->doc;
    const Json* alg = member(doc, "alg");
    const Json* key_id = member(doc, "key_id");
    const Json* public_key = member(doc, "public_key");
    const Json* value = member(doc, "signature");
    if (!gateway::is_text(member(doc, "kind"), "report.signature") || !gateway::is_text(member(doc, "digest"), digest))
        return std::nullopt;
    for (const Json* v : {alg, key_id, public_key, value})
        if (!v || !v->is_string()) return std::nullopt;
    return Signature{alg->get<std::string>(), key_id->get<std::string>(), public_key->get<std::string>(),
                     value->get<std::string>()};
}

// Nothing returned means no verdict was reached, which sign() treats differently from a verdict of
// false.
std::optional<Verified> verified_of(const std::optional<instance::CliJson>& ran, const std::string& digest) {
    if (!ran) return std::nullopt;
    const Json& doc = ran->doc;
    const Json* valid = member(doc, "valid");
    if (!gateway::is_text(member(doc, "kind"), "report.verification") ||
        !gateway::is_text(member(doc, "digest"), digest) || !valid || !valid->is_boolean())
        return std::nullopt;
    const Json* reason = member(doc, "reason");
    return Verified{valid->get<bool>(), reason && reason->is_string() ? std::optional(reason->get<std::string>())
                                                                      : std::nullopt};
}

// Signs the digest and checks the signature, as far as the command line offers.
void sign(MonthReport& report, const std::optional<Json>& caps) {
    // A month without days is left unsigned. The digest must already be set, as assemble() does.
    if (report.days.empty() || !cli_via(caps, "sign")) return;
    report.signature = signature_of(
        instance::cli_json({"report", "sign", "--json", "--contract", std::string(kContract), "--digest", report.digest},
                           20s),
        report.digest);
    if (!report.signature || !cli_via(caps, "verify")) return;
    const Signature& s = *report.signature;
    // Key, key id and signature go back exactly as the signing run gave them.
    report.verified = verified_of(instance::cli_json({"report", "verify", "--json", "--contract", std::string(kContract),
                                                      "--digest", report.digest, "--public-key", s.public_key,
                                                      "--signature", s.value, "--key-id", s.key_id},
                                                     20s),
                                  report.digest);
    // A signature found invalid is dropped, but the verdict and its reason stay in the report.
    // Without any verdict the signature is kept and `verified` stays empty.
    if (report.verified && !report.verified->valid) report.signature.reset();
}

// The sentence of a failed write: ours, then the system's text.
std::string write_error(const Error& e) {
    // Keeps what follows the last ": " in the detail: "open /a/b: Permission denied" gives
    // "Permission denied". A detail without that mark is used whole.
    const std::size_t cut = e.detail.rfind(": ");
    const std::string why = cut == std::string::npos ? e.detail : e.detail.substr(cut + 2);
    return why.empty() ? e.message : e.message + " " + why;
}

}  // namespace

// The month is kept as given and may be malformed here, so export_to() checks it again.
MonthReport MonthReport::failed(std::string month, std::string error) {
    MonthReport r;
    r.ok = false;
    r.error = std::move(error);
    r.month = std::move(month);
    return r;
}

// The form for display, with shorter keys than body(). Optional values appear as null rather than
// being left out, so the set of keys is the same for each report. It can change without touching
// the digest.
Json to_json(const MonthReport& r) {
    Json days = Json::array();
    for (const DayRow& d : r.days) {
        Json row = Json::object();
        row["date"] = d.date;
        row["input"] = d.input;
        row["saved"] = d.saved;
        row["commands"] = d.commands;
        row["usd"] = money(d.usd);
        days.push_back(std::move(row));
    }
    Json out = Json::object();
    out["ok"] = r.ok;
    out["error"] = r.error ? Json(*r.error) : Json();
    out["month"] = r.month;
    out["source"] = r.source ? Json(*r.source) : Json();
    out["days"] = std::move(days);
    out["input"] = r.input;
    out["saved"] = r.saved;
    out["commands"] = r.commands;
    out["usd"] = money(r.usd);
    out["digest"] = r.digest;
    if (r.signature) {
        Json s = Json::object();
        s["alg"] = r.signature->alg;
        s["key_id"] = r.signature->key_id;
        s["public_key"] = r.signature->public_key;
        s["value"] = r.signature->value;
        out["signature"] = std::move(s);
    } else {
        out["signature"] = nullptr;
    }
    if (r.verified) {
        Json v = Json::object();
        v["valid"] = r.verified->valid;
        v["reason"] = r.verified->reason ? Json(*r.verified->reason) : Json();
        out["verified"] = std::move(v);
    } else {
        out["verified"] = nullptr;
    }
    return out;
}

// Exactly "YYYY-MM" with month 01 to 12, so "2024-13" fails. export_to() relies on this when it
// puts the month into file names.
bool valid_month(std::string_view text) {
    if (text.size() != 7 || text[4] != '-') return false;
    for (std::size_t k : {0, 1, 2, 3, 5, 6})
        if (!digit(text[k])) return false;
    const int m = (text[5] - '0') * 10 + (text[6] - '0');
    return m >= 1 && m <= 12;
}

// Reads characters 0-3, 5-6 and 8-9 and ignores the rest, so a longer time stamp works too. Only
// digits and signs are checked, not the range of month and day.
std::optional<std::int64_t> day_number(std::string_view text) {
    if (text.size() < 10) return std::nullopt;
    auto y = signed_number(text.substr(0, 4));
    auto m = signed_number(text.substr(5, 2));
    auto d = signed_number(text.substr(8, 2));
    if (!y || !m || !d) return std::nullopt;
    return days_from_civil(*y, *m, *d);
}

// Without capabilities no verb counts as offered, so signing is skipped.
bool cli_via(const std::optional<Json>& caps, std::string_view verb) {
    return caps && intel::cli_verb(*caps, "report", verb);
}

// The digested part of the report. Digest, signature and verdict are left out, since they are made
// from it afterwards. Renaming, adding or removing a key here changes the digest of every month.
Json body(const MonthReport& r) {
    Json totals = Json::object();
    totals["input_tokens"] = r.input;
    totals["tokens_saved"] = r.saved;
    totals["commands"] = r.commands;
    totals["saved_usd"] = money(r.usd);
    Json days = Json::array();
    for (const DayRow& d : r.days) {
        Json row = Json::object();
        row["date"] = d.date;
        row["input_tokens"] = d.input;
        row["tokens_saved"] = d.saved;
        row["commands"] = d.commands;
        row["saved_usd"] = money(d.usd);
        days.push_back(std::move(row));
    }
    Json out = Json::object();
    out["contract"] = kContract;
    out["month"] = r.month;
    out["source"] = r.source ? Json(*r.source) : Json();
    out["totals"] = std::move(totals);
    out["days"] = std::move(days);
    return out;
}

// Rebuilds the value with object keys in byte order at each depth, so the text does not depend on
// the order in which body() adds them. Arrays keep their order, which carries meaning.
Json sorted(const Json& value) {
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& v : value) out.push_back(sorted(v));
        return out;
    }
    if (!value.is_object()) return value;
    std::vector<std::string> keys;
    keys.reserve(value.size());
    for (const auto& [k, _] : value.items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const std::string& k : keys) out[k] = sorted(value.at(k));
    return out;
}

// Compact, key-sorted text with non-ASCII characters left as they are; invalid UTF-8 is replaced
// instead of throwing. A digest can only be recomputed from exactly this form.
std::string canonical_text(const MonthReport& report) {
    return sorted(body(report)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

MonthReport assemble(std::string month, std::optional<std::string> source, std::vector<DayRow> rows) {
    MonthReport r;
    r.ok = true;
    r.month = std::move(month);
    r.source = std::move(source);
    r.days = std::move(rows);
    // Stays empty until a row has a price. Prices of 1.25, none and 0.50 add up to 1.75, while a
    // month without any gives null, not 0.
    std::optional<double> usd;
    for (const DayRow& d : r.days) {
        r.input = add(r.input, d.input);
        r.saved = add(r.saved, d.saved);
        r.commands = add(r.commands, d.commands);
        if (d.usd) usd = usd.value_or(0.0) + *d.usd;
    }
    // Rounded once, after adding: three days of 0.004 make 0.012 and so 0.01, where rounding each
    // day first would give 0.
    if (usd) r.usd = std::round(*usd * 100.0) / 100.0;
    // Must come last, because the digest covers the month, source, rows and totals set above.
    r.digest = sha256_hex(canonical_text(r));
    return r;
}

// `today` is a date such as "2024-06-10". Bad input and missing figures come back as a failed
// report with a sentence.
MonthReport month(std::string_view month_text, std::string_view today) {
    const std::string month_of(month_text);
    if (!valid_month(month_text)) return MonthReport::failed(utf8::shortened(month_text), "bad month");
    const auto first = day_number(month_of + "-01");
    const auto last = day_number(today);
    if (!first || !last) return MonthReport::failed(month_of, "bad date");
    // A month that has not begun is a valid, empty report, and the companion is not asked.
    if (*last < *first) return assemble(month_of, std::nullopt, {});
    // The companion counts days back from today, so the span runs from the first of the month to
    // today inclusive: May 2024 seen on 2024-06-10 needs 41. rows_of() later drops the days after
    // the month.
    const std::string days = std::to_string(std::min(*last - *first + 1, kMaxDays));

    const std::optional<Json> caps = health::caps();
    std::optional<std::string> source;
    std::optional<Json> doc = health::kind_doc(caps, "gain", "daily", "gain.daily",
                                               {"gain", "--daily", "--json", "--days", days}, {{"days", days}}, 30s);
    if (doc) {
        // The source becomes part of the body, so the same figures from "stats" have a different
        // digest.
        source = "gain.daily";
    } else if (auto ran = instance::cli_json({"stats", "json"}, 25s)) {
        doc = std::move(ran->doc);
        source = "stats";
    } else {
        // Tells a companion that gave no figures from one that could not be found.
        return MonthReport::failed(month_of, instance::binary() ? "Corvex gave no daily figures."
                                                                : "cor-vex is not on the login PATH.");
    }
    MonthReport report = assemble(month_of, std::move(source), rows_of(*doc, month_text));
    sign(report, caps);
    return report;
}

// Downloads if it exists, else the home folder; nothing is created here.
fs::path export_dir() {
    const fs::path home = platform::home();
    std::error_code ec;
    if (fs::is_directory(home / "Downloads", ec)) return home / "Downloads";
    return home;
}

// One line per day and a closing "total" line, so a reader that sums the columns must leave out
// the last line.
std::string csv_text(const MonthReport& r) {
    std::string out = "date,input_tokens,tokens_saved,commands,saved_usd\n";
    for (const DayRow& d : r.days)
        out += fmt::format("{},{},{},{},{}\n", d.date, d.input, d.saved, d.commands, cents(d.usd));
    out += fmt::format("total,{},{},{},{}\n", r.input, r.saved, r.commands, cents(r.usd));
    return out;
}

// Writes the JSON file first, then the CSV, and returns the path of the JSON. If the CSV fails,
// the error is returned and the JSON file already written stays.
std::expected<fs::path, std::string> export_to(const MonthReport& report, const fs::path& folder) {
    if (!report.ok || !valid_month(report.month))
        return std::unexpected(report.error.value_or("No report to export."));
    std::error_code ec;
    // An existing folder is no error here.
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(fmt::format("The folder {} could not be made: {}.", folder.string(), ec.message()));

    Json file = Json::object();
    // The same body the digest was made from, so a reader can recompute it after sorting the keys
    // and removing the indentation.
    file["report"] = body(report);
    Json digest = Json::object();
    digest["alg"] = "sha256";
    digest["value"] = report.digest;
    file["digest"] = std::move(digest);
    // Taken from to_json() so that an unsigned report has an explicit null here.
    file["signature"] = to_json(report)["signature"];
    file["signed"] = report.signature.has_value();

    // Files for the person to open and share, not secrets of the app.
    const state_file::WriteOptions readable{.mode = 0644};
    const fs::path json_path = folder / ("corvex-savings-" + report.month + ".json");
    if (auto w = state_file::write_atomic(json_path, file.dump(2, ' ', false, Json::error_handler_t::replace),
                                          readable);
        !w)
        return std::unexpected(write_error(w.error()));
    if (auto w = state_file::write_atomic(folder / ("corvex-savings-" + report.month + ".csv"), csv_text(report),
                                          readable);
        !w)
        return std::unexpected(write_error(w.error()));
    return json_path;
}

}  // namespace corvex::support
