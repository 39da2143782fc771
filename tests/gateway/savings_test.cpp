// The monthly savings report against the shared fake companion: the date
// rules, the figures, the digest (checked with python3's own json and
// hashlib), the signature and its check, and the export files.
#include "gateway/savings.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command/call.hpp"
#include "command/registry.hpp"
#include "gateway/commands.hpp"
#include "gateway_fixture.hpp"

namespace corvex::support {
namespace {

namespace fs = std::filesystem;
using test::GatewayTest;
using test::J;

Json J(const std::string& text) { return Json::parse(text); }

TEST(SavingsDates, MonthsAndDayNumbers) {
    // Length alone does not settle it: "2024-+1" and "2024-1 " are seven characters long like a
    // good month, yet fail because both month places must be digits. Year 0000 is accepted, so
    // only the month part has a range, 01 to 12.
    for (const char* good : {"2024-05", "0000-01", "2024-12"}) EXPECT_TRUE(valid_month(good)) << good;
    for (const char* bad : {"2024-13", "2024-00", "2024-5", "2024-+1", "2024-1 ", "2024/05", "+024-05", "2024-05-01", ""})
        EXPECT_FALSE(valid_month(bad)) << bad;

    struct Case {
        const char* text;
        // Empty means the text cannot be read as a date. Zero and negative numbers are real
        // answers, so callers must test the optional and not its value.
        std::optional<std::int64_t> days;
    };
    // Day numbers count from 1970-01-01 as 0. A day past the end of its month runs on: 2024-02-29
    // is 19782, so 2024-02-30 gives 19783, the same as 2024-03-01. A sign can stand in the year's
    // places, so "+024" reads as the year 24, far below zero.
    const Case cases[] = {
        {"1970-01-01", 0},
        {"2000-03-01", 11017},
        {"1969-12-31", -1},
        {"2024-02-30", 19783},  // counts as the 1st of March
        {"2024-03-01", 19783},
        {"2024/03/01 and more", 19783},  // the places between and after are not looked at
        {"+024-01-01", -710762},
        {"2024-05-0x", std::nullopt},
        {"2024-05-1", std::nullopt},
        {"abcd-05-01", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(day_number(c.text), c.days) << c.text;
    // A month of -5 reads, as any number does: it lies before January.
    ASSERT_TRUE(day_number("2024--5-01"));
    // The assertion above has to come first, since dereferencing an empty optional is undefined.
    EXPECT_LT(*day_number("2024--5-01"), *day_number("2024-01-01"));
}

class Savings : public GatewayTest {
protected:
    // Overriding SetUp replaces the base version, so the base has to be called by hand, and before
    // anything that builds on it.
    void SetUp() override {
        GatewayTest::SetUp();
        service_down();
    }
    // The command line's capabilities: `gain daily` and the report verbs by the given ways.
    static Json cli_caps(Json report = J(R"(["sign", "verify"])"), Json gain = J(R"(["daily"])")) {
        // Each argument is a list of verbs, given either as plain names or as objects with a "via"
        // list. An empty list means the command offers no verb at all, which is how a test takes
        // `gain daily` or signing away.
        return {{"args", {"capabilities", "--json"}},
                {"json", {{"kind", "capabilities"}, {"routes", Json::array()},
                          {"commands", {{"gain", std::move(gain)}, {"report", std::move(report)}}}}}};
    }
    // A "gain.daily" answer for any day count.
    static Json gain(Json doc) {
        // The document is taken by value, so the kind is stamped on this copy and the caller can
        // reuse its own.
        doc["kind"] = "gain.daily";
        // The prefix match leaves the day count open, so a wrong count still gets an answer here.
        // Tests that care about the count check it through fake->count.
        return {{"args", {"gain", "--daily", "--json", "--days"}}, {"match", "prefix"}, {"json", std::move(doc)}};
    }
    // Sets a whole new scenario, so a test can call it again to change the answers between two
    // reports. Entries in `more` follow the two standard ones, and tests use them to give their
    // own answers to `report sign` and `report verify`.
    void figures(Json doc, Json more = Json::array()) const {
        Json cli = Json::array({cli_caps(), gain(std::move(doc))});
        for (auto& e : more) cli.push_back(e);
        fake->scenario({{"cli", cli}});
    }
    // The digest python3 computes from the report's own answer: the body
    // rebuilt, keys sorted, compact, UTF-8.
    std::string python_digest(const MonthReport& report) const {
        // The digest is worked out from what to_json shows, not from canonical_text, so the two
        // ways check each other. The report's short names are mapped back to the long ones that
        // are hashed, such as "input" to "input_tokens"; a field added to the body must be added
        // to the script too.
        const fs::path file = root() / "report.json";
        test::write_file(file, to_json(report).dump());
        // The shell gets the script inside single quotes, so the Python text must use double
        // quotes only. The empty `end` keeps a newline out of the output, which is compared with
        // the bare hex digest.
        return test::sh(
            "python3 -c 'import hashlib, json, sys\n"
            "r = json.load(open(sys.argv[1]))\n"
            "day = lambda d: {\"date\": d[\"date\"], \"input_tokens\": d[\"input\"], \"tokens_saved\": d[\"saved\"],"
            " \"commands\": d[\"commands\"], \"saved_usd\": d[\"usd\"]}\n"
            "body = {\"contract\": \"cloud-savings-report/1\", \"month\": r[\"month\"], \"source\": r[\"source\"],"
            " \"totals\": {\"input_tokens\": r[\"input\"], \"tokens_saved\": r[\"saved\"], \"commands\": r[\"commands\"],"
            " \"saved_usd\": r[\"usd\"]}, \"days\": [day(d) for d in r[\"days\"]]}\n"
            "text = json.dumps(body, sort_keys=True, separators=(\",\", \":\"), ensure_ascii=False)\n"
            "print(hashlib.sha256(text.encode(\"utf-8\")).hexdigest(), end=\"\")' " +
            file.string());
    }
    // Runs a gateway command through a fresh registry, the way a caller by name would reach it.
    // The lookup result is dereferenced unchecked, so the name must be one that register_commands
    // adds.
    Result<Json> command(const std::string& name, Json payload) {
        command::Registry registry;
        gateway::register_commands(registry, facts);
        command::Call call(name, std::move(payload), nullptr, nullptr);
        return (*registry.find(name))(call);
    }
};

TEST_F(Savings, BadInputsAndFutureMonthsAskTheCompanionNothing) {
    struct Case {
        const char* month;
        const char* today;
        const char* error;
    };
    // The first three cases fail on the month although the date is good, and the last two fail on
    // the date although the month is good, so each message is tied to its own argument.
    for (auto c : {Case{"2024-13", "2024-05-01", "bad month"}, Case{"2024-5", "2024-05-01", "bad month"},
                   Case{"2024-+1", "2024-05-01", "bad month"}, Case{"2024-05", "2024-05-1", "bad date"},
                   Case{"2024-05", "2024-05-ab", "bad date"}}) {
        const MonthReport r = month(c.month, c.today);
        // A failed report still has every field: the counts are 0, the digest is an empty string,
        // and the source, usd, signature and check are null. The doubled braces are fmt's way of
        // writing a single one.
        EXPECT_EQ(to_json(r), J(fmt::format(R"({{"ok": false, "error": "{}", "month": "{}", "source": null, "days": [],
            "input": 0, "saved": 0, "commands": 0, "usd": null, "digest": "", "signature": null, "verified": null}})",
                                            c.error, c.month)))
            << c.month << " " << c.today;
    }
    // June has not begun on 31 May, so this is a good report with no days, not an error. It still
    // gets a digest, taken over a body with a null source and zero totals, but no signature.
    const MonthReport future = month("2024-06", "2024-05-31");
    EXPECT_TRUE(future.ok);
    EXPECT_EQ(future.source, std::nullopt);
    EXPECT_TRUE(future.days.empty());
    EXPECT_EQ(future.usd, std::nullopt);
    EXPECT_EQ(future.digest.size(), 64u);
    EXPECT_EQ(future.digest, python_digest(future));
    EXPECT_FALSE(future.signature);
    // This covers the bad inputs above as well as the future month: not even the capabilities were
    // asked for.
    EXPECT_TRUE(fake->run_entries().empty());
}

TEST_F(Savings, DaysOfTheMonthAreKeptOncePerDateAndTotalled) {
    // Each row tests one rule. The second 2024-05-03 loses to the first, so 300 counts and 999
    // does not. The April row, the two misshapen dates and the numeric date are dropped. The last
    // row has a good date and bad figures, so the day stays with its counts at 0 and its usd null.
    figures(J(R"({"days": [
        {"date": "2024-05-03", "input_tokens": 300, "tokens_saved": 30, "commands": 3, "saved_usd": 0.1},
        {"date": "2024-05-01", "input_tokens": 100, "tokens_saved": 10, "commands": 1, "saved_usd": 0.126},
        {"date": "2024-05-03", "input_tokens": 999, "tokens_saved": 99, "commands": 9},
        {"date": "2024-04-30", "input_tokens": 5},
        {"date": "2024-05-7", "input_tokens": 5},
        {"date": "2024-0505-1", "input_tokens": 5},
        {"date": 20240502, "input_tokens": 5},
        {"date": "2024-05-02", "input_tokens": -4, "tokens_saved": 2.5, "commands": "7", "saved_usd": "1"}
    ]})"));
    const MonthReport r = month("2024-05", "2024-05-10");
    ASSERT_TRUE(r.ok) << r.error.value_or("");
    // The days come back in date order, although the companion listed the 3rd before the 1st.
    EXPECT_EQ(to_json(r)["days"], J(R"([
        {"date": "2024-05-01", "input": 100, "saved": 10, "commands": 1, "usd": 0.126},
        {"date": "2024-05-02", "input": 0, "saved": 0, "commands": 0, "usd": null},
        {"date": "2024-05-03", "input": 300, "saved": 30, "commands": 3, "usd": 0.1}
    ])"));
    EXPECT_EQ(r.source, "gain.daily");
    EXPECT_EQ(r.input, 400u);
    EXPECT_EQ(r.saved, 40u);
    EXPECT_EQ(r.commands, 4u);
    // 0.126 + 0.1 is 0.226, which is rounded to cents only in the total; the day itself keeps
    // 0.126. The day without a usable amount is left out of the sum.
    EXPECT_EQ(r.usd, 0.23);
    // The count runs from the first of the month through today, both included: 1 to 10 May is 10
    // days.
    EXPECT_EQ(fake->count({"gain", "--daily", "--json", "--days", "10"}), 1);
    EXPECT_EQ(r.digest, python_digest(r));

    // A month long past asks for at most 400 days.
    (void)month("2024-05", "2031-01-01");
    EXPECT_EQ(fake->count({"gain", "--daily", "--json", "--days", "400"}), 1);
}

TEST_F(Savings, TheDailyListSavesInputLessOutput) {
    // Under "daily" the saving is worked out as input less output and never goes below zero: 10 -
    // 4 gives 6, and 100 - 130 gives 0. The 999 in "tokens_saved" is ignored in this form.
    figures(J(R"({"daily": [
        {"date": "2024-05-02", "input_tokens": 100, "output_tokens": 130, "commands": 2},
        {"date": "2024-05-01", "input_tokens": 10, "output_tokens": 4, "tokens_saved": 999}
    ]})"));
    const MonthReport r = month("2024-05", "2024-05-02");
    EXPECT_EQ(to_json(r)["days"], J(R"([
        {"date": "2024-05-01", "input": 10, "saved": 6, "commands": 0, "usd": null},
        {"date": "2024-05-02", "input": 100, "saved": 0, "commands": 2, "usd": null}
    ])"));
    // No day has an amount, so the total is empty and not 0, and the CSV leaves its last column
    // blank.
    EXPECT_EQ(r.usd, std::nullopt);
    EXPECT_EQ(csv_text(r),
              "date,input_tokens,tokens_saved,commands,saved_usd\n"
              "2024-05-01,10,6,0,\n"
              "2024-05-02,100,0,2,\n"
              "total,110,6,2,\n");
}

TEST_F(Savings, TheDigestFollowsTheFiguresNotTheirKeyOrder) {
    // The amounts 2.0 and 1e-7 are here for their spelling. Python writes them as 2.0 and 1e-07,
    // and the hashed text has to match that to the letter or the digests differ.
    figures(J(R"({"days": [{"date": "2024-05-01", "input_tokens": 1, "tokens_saved": 1, "commands": 1, "saved_usd": 2.0},
                           {"date": "2024-05-02", "input_tokens": 2, "saved_usd": 1e-7}]})"));
    const MonthReport a = month("2024-05", "2024-05-31");
    figures(J(R"({"days": [{"saved_usd": 2.0, "commands": 1, "tokens_saved": 1, "input_tokens": 1, "date": "2024-05-01"},
                           {"saved_usd": 1e-7, "input_tokens": 2, "date": "2024-05-02"}]})"));
    const MonthReport b = month("2024-05", "2024-05-31");
    // Only the command count of the first day changes, from 1 to 2, and that must be enough to
    // change the digest.
    figures(J(R"({"days": [{"date": "2024-05-01", "input_tokens": 1, "tokens_saved": 1, "commands": 2, "saved_usd": 2.0},
                           {"date": "2024-05-02", "input_tokens": 2, "saved_usd": 1e-7}]})"));
    const MonthReport c = month("2024-05", "2024-05-31");
    EXPECT_EQ(a.digest, b.digest);
    EXPECT_NE(a.digest, c.digest);
    EXPECT_EQ(a.digest, python_digest(a));
    EXPECT_EQ(c.digest, python_digest(c));
    EXPECT_EQ(canonical_text(a).substr(0, 40), R"({"contract":"cloud-savings-report/1","da)");
}

TEST_F(Savings, StatsStandInWhenTheDailyFiguresAreMissing) {
    // With both verb lists empty, `gain daily` is not offered, so the report goes straight to
    // `stats json` and cannot be signed.
    fake->scenario({{"cli",
                     {cli_caps(J("[]"), J("[]")),
                      {{"args", {"stats", "json"}}, {"json", J(R"({"days": [{"date": "2024-05-04", "input_tokens": 8}]})")}}}}});
    MonthReport r = month("2024-05", "2024-05-31");
    EXPECT_EQ(r.source, "stats");
    EXPECT_EQ(r.input, 8u);
    EXPECT_EQ(fake->count({"gain", "--daily", "--json", "--days", "31"}), 0) << "not offered";

    // Neither answers with a document (the stats run prints no JSON).
    fake->scenario({{"cli", {cli_caps(), {{"args", {"stats", "json"}}, {"stdout", "no figures yet\n"}, {"exit", 1}}}}});
    r = month("2024-05", "2024-05-31");
    // Here `gain daily` is offered but the scenario has no answer for it, and the stats run prints
    // plain text, so both sources fail.
    EXPECT_EQ(r.error, "Corvex gave no daily figures.");

    // Keep this step last: once the program is gone, the fake can answer nothing more in this
    // test.
    fs::remove(fake->program());
    r = month("2024-05", "2024-05-31");
    EXPECT_EQ(r.error, "cor-vex is not on the login PATH.");
    EXPECT_EQ(r.digest, "");
}

TEST_F(Savings, TheCompanionSignsAndChecksItsSignature) {
    // The same days are used in every scenario below, so the digest stays the same from run to
    // run. That is what lets an answer built with the previous r.digest match the next report.
    const Json days = J(R"({"days": [{"date": "2024-05-01", "input_tokens": 5, "tokens_saved": 5}]})");
    figures(days);
    MonthReport r = month("2024-05", "2024-05-31");
    // Both optionals are dereferenced further down, so the test has to stop here if either is
    // empty.
    ASSERT_TRUE(r.signature);
    ASSERT_TRUE(r.verified);
    EXPECT_TRUE(r.verified->valid);
    EXPECT_EQ(r.signature->key_id, "fake-key-1");
    EXPECT_EQ(fake->count({"report", "sign", "--json", "--contract", "cloud-savings-report/1", "--digest", r.digest}), 1);
    EXPECT_EQ(fake->count({"report", "verify", "--json", "--contract", "cloud-savings-report/1", "--digest", r.digest,
                           "--public-key", r.signature->public_key, "--signature", r.signature->value, "--key-id",
                           "fake-key-1"}),
              1);

    // A check that rejects it drops the signature and keeps the rejection.
    figures(days, Json::array({{{"args", {"report", "verify"}}, {"match", "prefix"},
                                {"json", {{"kind", "report.verification"}, {"digest", r.digest}, {"valid", false},
                                          {"reason", "key revoked"}}}}}));
    r = month("2024-05", "2024-05-31");
    EXPECT_EQ(to_json(r)["signature"], nullptr);
    EXPECT_EQ(to_json(r)["verified"], J(R"({"valid": false, "reason": "key revoked"})"));

    // A signature of another digest does not count; a check of another digest neither.
    figures(days, Json::array({{{"args", {"report", "sign"}}, {"match", "prefix"},
                                {"json", {{"kind", "report.signature"}, {"digest", "0"}, {"alg", "a"}, {"key_id", "k"},
                                          {"public_key", "p"}, {"signature", "s"}}}}}));
    r = month("2024-05", "2024-05-31");
    // With no signature there is nothing to check, so the verification is empty as well.
    EXPECT_FALSE(r.signature);
    EXPECT_FALSE(r.verified);
    figures(days, Json::array({{{"args", {"report", "verify"}}, {"match", "prefix"},
                                {"json", {{"kind", "report.verification"}, {"digest", "0"}, {"valid", false}}}}}));
    r = month("2024-05", "2024-05-31");
    // The answer says "valid": false, but for digest "0", so it is no rejection of this report.
    // Compare the case above, where the digest matched and the signature was dropped.
    EXPECT_TRUE(r.signature) << "no usable check keeps the signature";
    EXPECT_FALSE(r.verified);
}

TEST_F(Savings, OnlyTheCommandLineIsAskedToSign) {
    // Signing is offered by socket only. That `verify` can go through the command line does not
    // help, as there is no signature to check.
    const Json by_service = J(R"([{"verb": "sign", "via": ["socket"]}, {"verb": "verify", "via": ["cli"]}])");
    fake->scenario({{"cli", {cli_caps(by_service),
                             gain(J(R"({"days": [{"date": "2024-05-01", "input_tokens": 5}]})"))}}});
    const MonthReport r = month("2024-05", "2024-05-31");
    EXPECT_FALSE(r.signature);
    EXPECT_EQ(fake->count({"report", "sign", "--json", "--contract", "cloud-savings-report/1", "--digest", r.digest}), 0);
    // Without known capabilities, no verb counts as offered.
    EXPECT_FALSE(cli_via(std::nullopt, "sign"));
}

TEST_F(Savings, TheExportWritesJsonAndCsvBesideEachOther) {
    figures(J(R"({"days": [{"date": "2024-05-01", "input_tokens": 1004, "tokens_saved": 3, "saved_usd": 1.004},
                           {"date": "2024-05-02", "input_tokens": 2, "commands": 1, "saved_usd": 2.003}]})"));
    const MonthReport r = month("2024-05", "2024-05-31");
    // 1.004 + 2.003 is 3.007, which rounds to 3.01. The CSV below shows the days as 1.00 and 2.00,
    // so its total is the rounded sum and not the sum of the rounded rows.
    EXPECT_EQ(r.usd, 3.01);
    // The home folder is used only as long as it has no Downloads folder.
    EXPECT_EQ(export_dir(), home());
    fs::create_directories(home() / "Downloads");
    EXPECT_EQ(export_dir(), home() / "Downloads");

    // An existing file, or a link someone left in its place, is replaced, never written through.
    const fs::path out = root() / "out" / "nested";
    const fs::path elsewhere = root() / "elsewhere.csv";
    test::write_file(elsewhere, "keep me");
    fs::create_directories(out);
    // The link sits exactly where the CSV will go. Writing through it would overwrite "keep me" in
    // the other file.
    fs::create_symlink(elsewhere, out / "corvex-savings-2024-05.csv");

    auto path = export_to(r, out);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, out / "corvex-savings-2024-05.json");
    EXPECT_EQ(test::read_file(elsewhere), "keep me");
    EXPECT_FALSE(fs::is_symlink(out / "corvex-savings-2024-05.csv"));
    EXPECT_EQ(test::read_file(out / "corvex-savings-2024-05.csv"),
              "date,input_tokens,tokens_saved,commands,saved_usd\n"
              "2024-05-01,1004,3,0,1.00\n"
              "2024-05-02,2,0,1,2.00\n"
              "total,1006,3,1,3.01\n");
    const std::string text = test::read_file(*path);
    EXPECT_FALSE(text.ends_with("\n"));
    const Json file = Json::parse(text);
    // The exported report is the same body the digest is taken over, so a reader of the file can
    // work the digest out again.
    EXPECT_EQ(file["report"], body(r));
    EXPECT_EQ(file["digest"], J(fmt::format(R"({{"alg": "sha256", "value": "{}"}})", r.digest)));
    EXPECT_EQ(file["signature"]["key_id"], "fake-key-1");
    EXPECT_EQ(file["signed"], true);
    std::vector<std::string> keys;
    for (auto& [k, v] : file.items()) keys.push_back(k);
    // This order is not alphabetical, so it also relies on Json keeping keys in the order of the
    // text.
    EXPECT_EQ(keys, (std::vector<std::string>{"report", "digest", "signature", "signed"}));

    // A failed report writes nothing.
    const fs::path none = root() / "none";
    EXPECT_EQ(export_to(MonthReport::failed("2024-13", "bad month"), none).error(), "bad month");
    // A default report is not ok but has no error text of its own, so the export supplies a
    // general message.
    EXPECT_EQ(export_to(MonthReport{}, none).error(), "No report to export.");
    // The refusal comes before the folder is made, so not even an empty one is left behind.
    EXPECT_FALSE(fs::exists(none));
}

TEST_F(Savings, TheCommandsAnswerTheReportAndThePath) {
    fs::create_directories(home() / "Downloads");
    figures(J(R"({"days": [{"date": "2024-05-01", "input_tokens": 1}]})"));
    auto report = command("savings_month", {{"month", "2024-05"}, {"today", "2024-05-02"}});
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["ok"], true);
    EXPECT_EQ((*report)["input"], 1);
    auto path = command("savings_export", {{"month", "2024-05"}, {"today", "2024-05-02"}});
    ASSERT_TRUE(path) << path.error().message;
    // The command answers with the path of the JSON file alone, as a JSON string; the CSV lies
    // beside it.
    EXPECT_EQ(*path, Json((home() / "Downloads" / "corvex-savings-2024-05.json").string()));
    auto refused = command("savings_export", {{"month", "2024-13"}, {"today", "2024-05-02"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "bad month");
    // The "today" field is required: without it the command fails and does not fall back on the
    // clock.
    EXPECT_FALSE(command("savings_month", {{"month", "2024-05"}}));
}

}  // namespace
}  // namespace corvex::support
