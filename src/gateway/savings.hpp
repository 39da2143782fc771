// The monthly savings report: what the companion saved in one calendar month,
// day by day and in total, fixed by a SHA-256 digest of a canonical JSON form
// (contract "cloud-savings-report/1"), signed and checked by the companion
// when its command line offers that; and its export as a JSON file and a CSV
// table.
//
// `month` runs the companion (up to 30 s for the figures, 20 s each for
// signing and checking): call it from a worker.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace corvex::support {

struct DayRow {
    std::string date;  // YYYY-MM-DD
    std::uint64_t input = 0;
    std::uint64_t saved = 0;
    std::uint64_t commands = 0;
    std::optional<double> usd;
};

struct Signature {
    std::string alg;
    std::string key_id;
    std::string public_key;
    std::string value;
};

struct Verified {
    bool valid = false;
    std::optional<std::string> reason;
};

struct MonthReport {
    bool ok = false;
    std::optional<std::string> error;
    std::string month;
    std::optional<std::string> source;  // "gain.daily" or "stats"
    std::vector<DayRow> days;
    std::uint64_t input = 0;
    std::uint64_t saved = 0;
    std::uint64_t commands = 0;
    std::optional<double> usd;
    std::string digest;  // 64 lowercase hexadecimal digits; empty when failed
    std::optional<Signature> signature;
    std::optional<Verified> verified;

    // The failed report of `month`.
    static MonthReport failed(std::string month, std::string error);
};

Json to_json(const MonthReport& report);

// The report of `month` (YYYY-MM) up to `today` (YYYY-MM-DD). Never fails:
// a problem is a report with `ok` false and its `error`.
MonthReport month(std::string_view month, std::string_view today);

// Totals (dollars rounded to cents) and the digest; `ok`, unsigned.
MonthReport assemble(std::string month, std::optional<std::string> source, std::vector<DayRow> rows);

// The report body of contract "cloud-savings-report/1".
Json body(const MonthReport& report);
// A deep copy with every object's keys in ascending byte order.
Json sorted(const Json& value);
// The compact text of `sorted(body(report))` that the digest is taken over.
std::string canonical_text(const MonthReport& report);

// Four ASCII digits, "-", two ASCII digits that read as 1 to 12.
bool valid_month(std::string_view text);
// Days since 1970-01-01 of the year, month and day read at fixed places
// (characters 1-4, 6-7 and 9-10, each a signed decimal number); the rest is
// not looked at and no range is checked. None when a place holds no number
// or the text is shorter than ten bytes.
std::optional<std::int64_t> day_number(std::string_view text);

// Whether the capabilities give the verb of the "report" group to the
// command line.
bool cli_via(const std::optional<Json>& caps, std::string_view verb);

// "Downloads" in the home folder when it is a folder, else the home folder.
std::filesystem::path export_dir();
// Writes "corvex-savings-<month>.json" and ".csv" into `folder` (made with
// its parents), each through a temporary file and a rename; the JSON file's
// path, or the sentence why not.
std::expected<std::filesystem::path, std::string> export_to(const MonthReport& report,
                                                            const std::filesystem::path& folder);

// The CSV table of a report.
std::string csv_text(const MonthReport& report);

}  // namespace corvex::support
