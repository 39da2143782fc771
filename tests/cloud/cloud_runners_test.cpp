// Cloud runners: the add form's checks in their order, the token filter and
// the reading of the companion's answer, and list, add and remove against the
// fake companion, where the registration token must reach it on standard
// input only and come back as "[token]" wherever it is echoed.
#include "cloud/cloud_runners.hpp"

#include <gtest/gtest.h>

#include "../companion/companion_fixture.hpp"
#include "command/dispatch.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "gateway/health.hpp"
#include "support/recording_host.hpp"

namespace corvex::cloud_runners {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Both sample tokens are within the accepted 20 to 255 characters, so a row that uses one of them
// can only fail for the form or for the token's shape, not for its length.
const std::string kGithubToken = "AAAABBBBCCCCDDDDEEEE1234";  // 24 letters and digits
const std::string kGitlabToken = "glrt-abc_DEF-123456789xyz";

// The form starts out as one for a personal computer, so it passes the computer check as it is. A
// row about teams or about a missing computer has to clear `personal` itself.
AddForm runner_form(std::string forge, std::string target) {
    AddForm f;
    f.forge = std::move(forge);
    f.target = std::move(target);
    f.personal = true;
    return f;
}

// The expected refusal is the whole answer, not just its sentence, so a comparison with it also
// fails on another code or an extra member.
Json runner_invalid(const std::string& sentence) {
    return {{"ok", false}, {"code", "invalid_argument"}, {"error", sentence}};
}

// These flags end the expected add command line. `--token-stdin` appears where a token argument
// could have been, so comparing the full line also shows that the token is not an argument.
const Args kAddTail = {"--token-stdin", "--yes", "--json"};

// Each row makes one edit to a GitHub form that would pass, then states either the arguments it
// must yield or the sentence that must refuse it. Rows with two faults pin the order of the
// checks: a bad name with no token gives the name's sentence, and seventeen labels that are each
// malformed give the sentence about their number.
TEST(RunnerForm, ChecksInOrder) {
    const std::string gh_bad = "Enter the GitHub repository as owner/repo.";
    const std::string gl_bad = "Enter the GitLab address as https://host, without a path.";
    const std::string name_bad = "A name is up to 32 lowercase letters, digits and dashes.";
    const std::string label_bad = "A label is up to 64 letters, digits, dots, dashes or underscores.";
    const std::string labels_many = "A runner takes at most 16 labels.";
    const std::string rid_bad = "The request id is not valid.";
    const std::string len_bad = "The registration token is 20 to 255 characters long.";
    const std::string shape_bad = "The registration token does not have the shape of a GitHub or GitLab runner token.";

    // The type held in `outcome` decides how the row is checked: a list of arguments means the
    // form is accepted, a string means it is refused with that sentence. An empty `token` stands
    // for none having been pasted.
    struct Row {
        const char* what;
        std::function<void(AddForm&)> edit;
        std::optional<std::string> token;
        std::variant<Args, std::string> outcome;  // the command line's head, or the sentence
    };
    // Leaves the starting form unchanged, for rows where only the token differs.
    auto gh = [](AddForm&) {};
    const Row rows[] = {
        {"github", gh, kGithubToken, Args{"--github", "octo/app", "--personal"}},
        {"repo starting with a dot", [](AddForm& f) { f.target = "octo/.github"; }, kGithubToken,
         Args{"--github", "octo/.github", "--personal"}},
        {"repo '.'", [](AddForm& f) { f.target = "octo/."; }, kGithubToken, gh_bad},
        {"repo '..'", [](AddForm& f) { f.target = "octo/.."; }, kGithubToken, gh_bad},
        {"no slash", [](AddForm& f) { f.target = "octo"; }, kGithubToken, gh_bad},
        {"second slash", [](AddForm& f) { f.target = "octo/app/x"; }, kGithubToken, gh_bad},
        {"owner of 39", [](AddForm& f) { f.target = std::string(39, 'o') + "/r"; }, kGithubToken,
         Args{"--github", std::string(39, 'o') + "/r", "--personal"}},
        {"owner of 40", [](AddForm& f) { f.target = std::string(40, 'o') + "/r"; }, kGithubToken, gh_bad},
        {"owner starting with a dash", [](AddForm& f) { f.target = "-o/r"; }, kGithubToken, gh_bad},
        {"repo of 101", [](AddForm& f) { f.target = "o/" + std::string(101, 'r'); }, kGithubToken, gh_bad},
        {"gitlab with a port and a slash",
         [](AddForm& f) { f = runner_form("gitlab", "https://git.example.com:8443/"); }, kGitlabToken,
         Args{"--gitlab", "https://git.example.com:8443", "--personal"}},
        {"gitlab plain", [](AddForm& f) { f = runner_form("gitlab", "https://gitlab.com"); }, kGitlabToken,
         Args{"--gitlab", "https://gitlab.com", "--personal"}},
        {"gitlab ending in a colon", [](AddForm& f) { f = runner_form("gitlab", "https://h:"); }, kGitlabToken, gl_bad},
        {"gitlab six-digit port", [](AddForm& f) { f = runner_form("gitlab", "https://h:123456"); }, kGitlabToken,
         gl_bad},
        {"gitlab with a path", [](AddForm& f) { f = runner_form("gitlab", "https://h/group"); }, kGitlabToken, gl_bad},
        {"gitlab two slashes", [](AddForm& f) { f = runner_form("gitlab", "https://h//"); }, kGitlabToken, gl_bad},
        {"gitlab over http", [](AddForm& f) { f = runner_form("gitlab", "http://h"); }, kGitlabToken, gl_bad},
        {"another forge", [](AddForm& f) { f.forge = "GitHub"; }, kGithubToken, std::string("Choose GitHub or GitLab.")},
        {"name, labels, team, request id",
         [](AddForm& f) {
             f.name = "ci-1";
             // Each label becomes its own `--label` pair, in the order given. A label may begin
             // with an underscore, while a later row shows that a leading dash is refused.
             f.labels = {"linux", "_x.y-z"};
             // `personal` must be cleared before a team is set, since a form with both is refused
             // with the sentence about choosing one or the other.
             f.personal = false;
             f.team = "team_A-1";
             // Eight characters is the shortest request id that passes; the row with `1234567`
             // shows seven being refused.
             f.request_id = "req-0001";
         },
         kGithubToken,
         Args{"--github", "octo/app", "--name", "ci-1", "--label", "linux", "--label", "_x.y-z", "--team", "team_A-1",
              "--request-id", "req-0001"}},
        {"bad name", [](AddForm& f) { f.name = "CI"; }, kGithubToken, name_bad},
        {"name of 33", [](AddForm& f) { f.name = std::string(33, 'n'); }, kGithubToken, name_bad},
        {"seventeen labels, the count before any label",
         [](AddForm& f) { f.labels = std::vector<std::string>(17, "-bad"); }, kGithubToken, labels_many},
        {"label beginning with a dash", [](AddForm& f) { f.labels = {"ok", "-x"}; }, kGithubToken, label_bad},
        {"label of 65", [](AddForm& f) { f.labels = {std::string(65, 'l')}; }, kGithubToken, label_bad},
        {"personal and team", [](AddForm& f) { f.team = "t"; }, kGithubToken,
         std::string("Choose a team computer or a personal one.")},
        {"bad team", [](AddForm& f) { f.personal = false; f.team = "-t"; }, kGithubToken,
         std::string("That is not a team's id.")},
        {"no computer", [](AddForm& f) { f.personal = false; }, kGithubToken,
         std::string("Choose the computer the runner runs on.")},
        {"empty request id", [](AddForm& f) { f.request_id = ""; }, kGithubToken, rid_bad},
        {"request id of 7", [](AddForm& f) { f.request_id = "1234567"; }, kGithubToken, rid_bad},
        {"request id of 8", [](AddForm& f) { f.request_id = "12345678"; }, kGithubToken,
         Args{"--github", "octo/app", "--personal", "--request-id", "12345678"}},
        {"a form error before a missing token", [](AddForm& f) { f.name = "Bad"; }, std::nullopt, name_bad},
        {"no token", gh, std::nullopt, std::string("Paste the runner registration token first.")},
        {"token of 19", gh, std::string(19, 'a'), len_bad},
        {"token of 20", gh, std::string(20, 'a'), Args{"--github", "octo/app", "--personal"}},
        {"token of 256", gh, std::string(256, 'a'), len_bad},
        {"github token with a dash", gh, "AAAA-BBBBCCCCDDDDEEEE", shape_bad},
        {"gitlab token on github", gh, kGitlabToken, shape_bad},
        {"github token on gitlab", [](AddForm& f) { f = runner_form("gitlab", "https://h"); }, kGithubToken, shape_bad},
        {"gitlab prefix in capitals", [](AddForm& f) { f = runner_form("gitlab", "https://h"); },
         "GLRT-abcdefghijklmnopq", shape_bad},
    };
    // The rows share the assertions below, so the trace is what tells which of them failed.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // A new form for each row keeps one edit from reaching the next. The edit takes it by
        // reference, which lets the GitLab rows replace it entirely.
        AddForm f = runner_form("github", "octo/app");
        r.edit(f);
        auto got = add_args(f, r.token);
        // `get_if` gives null when the row holds a sentence, which leads to the refusal branch.
        if (const auto* head = std::get_if<Args>(&r.outcome)) {
            // This has to stop the test on failure, because `*got` is read below and holds nothing
            // when the form was refused.
            ASSERT_TRUE(got) << got.error().dump();
            // The full line is put together from the fixed command, the row's own part and the
            // common tail. The first row gives `cloud computer runner add --github octo/app
            // --personal --token-stdin --yes --json`.
            Args expected = {"cloud", "computer", "runner", "add"};
            expected.insert(expected.end(), head->begin(), head->end());
            expected.insert(expected.end(), kAddTail.begin(), kAddTail.end());
            EXPECT_EQ(*got, expected);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), runner_invalid(std::get<std::string>(r.outcome)));
        }
    }
}

// The two checks differ in their lower limit: `1234567` is a good reference but one character
// short as a request id. They share the upper limit, so 64 characters pass both and 65 pass
// neither. `ab cd efgh` is long enough for either and fails for its spaces.
TEST(RunnerForm, ReferencesAndRequestIds) {
    const struct {
        std::string text;
        bool ref, request;
    } rows[] = {
        {"", false, false},         {"a", true, false},          {"_r", true, false},
        {"-r", false, false},       {"r.x", false, false},       {"1234567", true, false},
        {"12345678", true, true},   {std::string(64, 'x'), true, true}, {std::string(65, 'x'), false, false},
        {"ab cd efgh", false, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(is_ref(r.text), r.ref) << r.text;
        EXPECT_EQ(is_request_id(r.text), r.request) << r.text;
    }
}

// Covers how loosely the front end's object is read: empty or null optional members count as not
// given and the unknown member `x` is ignored, but a missing forge or a value of the wrong type is
// an error.
TEST(RunnerForm, FromTheFrontEnd) {
    auto form = AddForm::from_json(
        Json::parse(R"({"forge":"github","target":"o/r","name":"","team":"","request_id":"","labels":null,"x":1})"));
    ASSERT_TRUE(form) << form.error();
    EXPECT_FALSE(form->name);
    EXPECT_FALSE(form->team);
    // The request id is the exception among the empty strings. Were it dropped like the name and
    // the team, an empty one would be sent on as if no id had been asked for, instead of being
    // refused by the form's checks.
    EXPECT_EQ(form->request_id, "") << "an empty request id is kept, to fail its check";
    EXPECT_TRUE(form->labels.empty());
    // The input has no `personal` member, so this pins the default. Such a form still needs a
    // team, or it fails the computer check.
    EXPECT_FALSE(form->personal);
    EXPECT_EQ(AddForm::from_json(Json::parse(R"({"target":"o/r"})")).error(), "missing field `forge`");
    // A string is not turned into a boolean, so `"yes"` is refused rather than taken as true.
    EXPECT_EQ(AddForm::from_json(Json::parse(R"({"forge":"github","target":"o/r","personal":"yes"})")).error(),
              "invalid type: string \"yes\", expected a boolean");
}

// The filter drops a member named exactly `token` or ending in `_token`, with its value, and goes
// through objects and arrays alike. `Token` and `tokens` stay, which shows that case counts and
// that the word must end the name.
TEST(RunnerAnswers, TokensAreFilteredAtEveryDepth) {
    const Json in = Json::parse(R"({"token":"a","id":"r1","Token":"kept","tokens":"kept","a_token":"x",
        "nested":{"reg_token":"x","list":[{"token":"x","name":"n","deep":[{"auth_token":"y","ok":1}]}]}})");
    EXPECT_EQ(without_tokens(in), Json::parse(R"({"id":"r1","Token":"kept","tokens":"kept",
        "nested":{"list":[{"name":"n","deep":[{"ok":1}]}]}})"));
}

// The companion may print text around its document, so the reader has to pick the document out.
// The last line that is an object decides: an acknowledgement followed by `{"kind":"other"}`
// counts as something else, and the earlier one is not used. `[1,2]` is JSON but not an object, so
// that output has no document.
TEST(RunnerAnswers, ReadingTheDocument) {
    const struct {
        const char* what;
        std::string text;
        Json expected;
    } rows[] = {
        {"after lines of text", "Registering...\n{ not json\n{\"kind\":\"cloud.runner.ack\",\"id\":\"r1\"}\n\n",
         Json::parse(R"({"kind":"cloud.runner.ack","id":"r1"})")},
        {"pretty-printed whole", "{\n  \"kind\": \"cloud.runner.ack\",\n  \"id\": \"r2\"\n}\n",
         Json::parse(R"({"kind":"cloud.runner.ack","id":"r2"})")},
        {"the last object line wins", "{\"kind\":\"cloud.runner.ack\",\"id\":\"old\"}\r\n{\"kind\":\"other\"}\r\n",
         Json::parse(R"({"ok":false,"code":"unknown","error":"Corvex answered with something else."})")},
        {"an error without a message", R"({"kind":"error","error":{"code":"forbidden"}})",
         Json::parse(R"({"ok":false,"code":"forbidden","error":""})")},
        {"an error without a code", R"({"kind":"error","error":{"message":"No."}})",
         Json::parse(R"({"ok":false,"code":"refused","error":"No."})")},
        {"no document", "done\n[1,2]\n", Json::parse(R"({"ok":false,"code":"unknown","error":"Corvex answered without a document."})")},
    };
    // The second argument is the kind the caller expects. A document of kind `error` becomes a
    // refusal, where a missing code reads as `refused` and a missing message as an empty string.
    for (const auto& r : rows) EXPECT_EQ(doc_of(r.text, "cloud.runner.ack"), r.expected) << r.what;

    // On success the document goes under `ack` without `contract`, `kind` and its token members.
    // There is no token to mask in this call.
    EXPECT_EQ(write_outcome(R"({"contract":"local-read/1","kind":"cloud.runner.ack","id":"r1","runner_token":"x"})",
                            std::nullopt),
              Json::parse(R"({"ok":true,"ack":{"id":"r1"}})"));
    // With a token given, its text is replaced inside the message as well, where a filter by
    // member name would not find it.
    EXPECT_EQ(write_outcome("Bad token SECRET-ABC\n{\"kind\":\"error\",\"error\":{\"message\":\"SECRET-ABC refused\"}}",
                            std::string("SECRET-ABC")),
              Json::parse(R"({"ok":false,"code":"refused","error":"[token] refused"})"));
    // The code depends on why the companion did not run: the sentence about it not being found
    // gives `not_installed`, while a run that took too long gives `unknown`.
    EXPECT_EQ(not_run("cor-vex was not found on this computer")["code"], "not_installed");
    EXPECT_EQ(not_run("it took too long"), Json::parse(R"({"ok":false,"code":"unknown","error":"it took too long"})"));
}

// Runs the real list, add and remove against the fake companion. A test first describes the
// companion with `companion()`, then makes its calls, then looks at what arrived through
// `runner_calls()`.
class CloudRunners : public test::CompanionTest {
protected:
    // The base class goes first, since the profile below is written into its home folder and names
    // its `bin` folder.
    void SetUp() override {
        CompanionTest::SetUp();
        // Puts the fake's folder ahead of the rest of PATH, so a shell that reads this profile
        // finds the fake before a companion installed on the machine. The single quotes keep a
        // folder name with spaces in one piece.
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        health::forget_caps();
    }
    // Limits, refused starts and kept capabilities live outside the fixture object, so they would
    // carry over into the next test. Resetting them here also covers a test that an assertion
    // ended early.
    void TearDown() override {
        testing::set_limits(0ns, 0ns);
        command::frame::testing::refuse_starts(0);
        health::forget_caps();
        CompanionTest::TearDown();
    }
    // Sets what the companion offers and how it answers. Without `verbs` the capabilities document
    // has no `cloud.computer.runner` member at all, which is a different case from an empty list.
    void companion(const std::optional<Json>& verbs, std::vector<Json> entries = {}) {
        Json caps = {{"kind", "capabilities"}, {"commands", Json::object()}};
        if (verbs) caps["commands"]["cloud.computer.runner"] = *verbs;
        entries.push_back({{"args", {"capabilities", "--json"}}, {"json", caps}});
        fake->scenario({{"cli", entries}});
        // Capabilities are kept between calls, so a second `companion()` in the same test would
        // otherwise still be judged by the first one's offer.
        health::forget_caps();
    }
    // Leaves out the capabilities read, so an empty result means that no runner command was
    // started, even though the offer was looked up. The length is tested before the arguments are
    // indexed.
    std::vector<Json> runner_calls() const {
        std::vector<Json> out;
        for (auto& e : fake->run_entries())
            if (e["argv"].size() > 2 && e["argv"][0] == "cloud" && e["argv"][1] == "computer") out.push_back(e);
        return out;
    }
};

TEST_F(CloudRunners, NothingRunsWhereAVerbIsNotOffered) {
    const Json not_offered_answer = Json::parse(R"({"ok":false,"code":"not_offered","error":""})");
    companion(std::nullopt);
    EXPECT_EQ(list(), not_offered_answer) << "no offer member";
    EXPECT_EQ(add(runner_form("github", "o/r"), kGithubToken), not_offered_answer);
    EXPECT_EQ(remove("r1", std::nullopt), not_offered_answer);
    // An offer may be a plain name or an object with a `verb`, and both forms count. `add` is in
    // neither form here.
    companion(Json::array({"list", Json{{"verb", "remove"}, {"via", {"socket"}}}}));
    // The forge is wrong and the token is missing, yet the answer is about the offer, so the form
    // has not been judged yet.
    EXPECT_EQ(add(runner_form("bad", "o/r"), std::nullopt), not_offered_answer) << "the offer is checked first";
    // The refusal is for the id and not for the offer, which shows that the object form of
    // `remove` was accepted as offered.
    EXPECT_EQ(remove("-bad", std::nullopt)["code"], "invalid_argument");
    EXPECT_TRUE(runner_calls().empty());

    // With the executable gone, what is remembered about the instance and its capabilities is
    // cleared too, so the next call cannot lean on the earlier offer.
    fs::remove(bin() / "cor-vex");
    instance::testing::reset();
    health::forget_caps();
    EXPECT_EQ(list(), not_offered_answer) << "no capabilities document at all";
}

TEST_F(CloudRunners, ListFiltersTokensAndCarriesTheOffer) {
    companion(Json::array({"list", "remove"}),
              {{{"args", {"cloud", "computer", "runner", "list", "--json"}},
                {"stdout", "Fetching runners\n"},
                {"json", {{"contract", "local-read/1"}, {"kind", "cloud.runners"}, {"available", true},
                          {"runners", {{{"id", "r1"}, {"token", "t"}, {"forge", {{"registration_token", "x"}, {"host", "h"}}}}}}}}}});
    // Both token members are gone at their different depths, while `id` and `host` stay. `offer`
    // comes from the capabilities and lets the front end see which actions it can show: `add` is
    // false because the companion named just the other two.
    EXPECT_EQ(list(), Json::parse(R"({"ok":true,"available":true,"runners":[{"id":"r1","forge":{"host":"h"}}],
        "offer":{"list":true,"add":false,"remove":true}})"));

    // Members of the wrong type fall back instead of failing the call: `"yes"` is not a boolean
    // and gives false, and an object in place of the runner list gives an empty list.
    companion(Json::array({"list"}),
              {{{"args", {"cloud", "computer", "runner", "list", "--json"}},
                {"json", {{"kind", "cloud.runners"}, {"available", "yes"}, {"runners", {{"a", 1}}}}}}});
    EXPECT_EQ(list(), Json::parse(R"({"ok":true,"available":false,"runners":[],
        "offer":{"list":true,"add":false,"remove":false}})"));

    // A refusal from the companion keeps its own code even though the process exits with 1, and
    // the answer still carries the offer.
    companion(Json::array({"list"}),
              {{{"args", {"cloud", "computer", "runner", "list", "--json"}},
                {"json", {{"kind", "error"}, {"error", {{"code", "not_connected"}}}}},
                {"exit", 1}}});
    EXPECT_EQ(list(), Json::parse(R"({"ok":false,"code":"not_connected","error":"",
        "offer":{"list":true,"add":false,"remove":false}})"));
}

TEST_F(CloudRunners, TheTokenGoesOnStandardInputOnlyAndComesBackMasked) {
    // The fake repeats the token in three places: a text line, the acknowledgement's `note`, and
    // its standard input echoed to standard error. Matching by prefix lets it answer whatever
    // flags follow; the exact line is checked further down.
    companion(Json::array({"add"}),
              {{{"args", {"cloud", "computer", "runner", "add"}},
                {"match", "prefix"},
                {"stdout", "registering with " + kGitlabToken + "\n"},
                {"json", {{"contract", "local-read/1"}, {"kind", "cloud.runner.ack"}, {"id", "r9"},
                          {"note", "token " + kGitlabToken + " used"},
                          {"runner", {{"auth_token", "secret"}, {"name", "n"}}}}},
                {"echo_stdin", "stderr"}}});
    AddForm f = runner_form("gitlab", "https://git.example.com/");
    f.labels = {"gpu"};
    const Json got = add(f, kGitlabToken);
    // Two different rules are at work here. The token is masked by its text inside `note`, while
    // `auth_token` is removed for its name, as its value is not the token that was sent.
    EXPECT_EQ(got, Json::parse(R"({"ok":true,"ack":{"id":"r9","note":"token [token] used","runner":{"name":"n"}}})"));
    EXPECT_EQ(got.dump().find(kGitlabToken), std::string::npos);

    const auto calls = runner_calls();
    // Must stop the test when it fails, since `calls[0]` is read from here on.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["argv"].get<Args>(),
              (Args{"cloud", "computer", "runner", "add", "--gitlab", "https://git.example.com", "--label", "gpu",
                    "--personal", "--token-stdin", "--yes", "--json"}));
    // The token is sent as one line, ended by a newline.
    EXPECT_EQ(calls[0]["stdin"], kGitlabToken + "\n");
    EXPECT_EQ(calls[0]["env"].dump().find(kGitlabToken), std::string::npos) << "not in the environment";
    EXPECT_EQ(calls[0]["env"]["NO_COLOR"], "1");
    EXPECT_EQ(calls[0]["env"]["COR_VEX_NO_UPDATE_CHECK"], "1");
    // The companion runs in the home folder. The path is resolved first because the folder may be
    // reached through a symbolic link, and a process reports the resolved form.
    EXPECT_EQ(calls[0]["cwd"], fs::canonical(home()).string());
    auto record = instance::calls();
    ASSERT_TRUE(record);
    // The call log is a further place where the command could leave traces, so its labels are
    // searched for the add as well.
    for (const auto& [label, entry] : record->labels)
        EXPECT_FALSE(label.starts_with("cli cloud computer")) << "the add is not in the call log: " << label;
}

TEST_F(CloudRunners, AnAddThatHangsIsStoppedAndMasked) {
    // The second limit is the one that applies to an add. It is short because the fake does not
    // answer, so the test lasts at least that long.
    testing::set_limits(0ns, 300ms);
    companion(Json::array({"add"}),
              {{{"args", {"cloud", "computer", "runner", "add"}}, {"match", "prefix"}, {"hang", true}}});
    EXPECT_EQ(add(runner_form("github", "o/r"), kGithubToken),
              Json::parse(R"({"ok":false,"code":"unknown","error":"it took too long"})"));
}

TEST_F(CloudRunners, RemoveAndTheCommands) {
    // The answer for `r1` comes on standard output and the one for `r2` on standard error alone;
    // both must be read as acknowledgements. The exact argument lists also show that
    // `--request-id` is left out when there is no id.
    companion(Json::array({"remove", "list"}),
              {{{"args", {"cloud", "computer", "runner", "remove", "r1", "--request-id", "req-0001", "--yes", "--json"}},
                {"json", {{"kind", "cloud.runner.ack"}, {"contract", "local-read/1"}, {"removed", "r1"}}}},
               {{"args", {"cloud", "computer", "runner", "remove", "r2", "--yes", "--json"}},
                {"stderr", "{\"kind\":\"cloud.runner.ack\",\"removed\":\"r2\"}\n"}}});
    auto registry = std::make_shared<command::Registry>();
    register_commands(*registry);
    test::RecordingHost host;
    command::Dispatcher dispatcher(registry, &host);
    // A row sets either `value` or `rejection`. A call whose arguments cannot be read is rejected,
    // as with the form that lacks `target`, while a refusal by the checks or the offer is an
    // ordinary value with `ok` false. A null request id counts as none, but an empty one is
    // refused.
    const struct {
        const char* name;
        const char* payload;
        const char* value;
        const char* rejection;
    } rows[] = {
        {"cloud_runner_remove", R"({"id":"r1","request_id":"req-0001"})", R"({"ok":true,"ack":{"removed":"r1"}})",
         nullptr},
        {"cloud_runner_remove", R"({"id":"r2","request_id":null})", R"({"ok":true,"ack":{"removed":"r2"}})", nullptr},
        {"cloud_runner_remove", R"({"id":"r2","request_id":""})",
         R"({"ok":false,"code":"invalid_argument","error":"The request id is not valid."})", nullptr},
        {"cloud_runner_remove", R"({"id":"r 2"})",
         R"({"ok":false,"code":"invalid_argument","error":"That is not a runner's name or id."})", nullptr},
        {"cloud_runner_add", R"({"form":{"forge":"github"},"token":"x"})", nullptr,
         "invalid args `form` for command `cloud_runner_add`: missing field `target`"},
        {"cloud_runner_add", R"({"form":{"forge":"github","target":"o/r","personal":true}})",
         R"({"ok":false,"code":"not_offered","error":""})", nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + r.payload);
        auto answer = test::invoke(dispatcher, r.name, test::json_payload(r.payload));
        // Whether there was an answer at all is settled before its value or rejection is looked
        // at.
        ASSERT_TRUE(answer.answered);
        if (r.value) {
            ASSERT_TRUE(answer.value) << answer.rejection;
            EXPECT_EQ(*answer.value, Json::parse(r.value));
        } else {
            EXPECT_FALSE(answer.value);
            EXPECT_EQ(answer.rejection, r.rejection);
        }
    }
    // The number has to be read before the call, because the expected message names the task that
    // the call is about to use.
    const auto n = command::frame::next_task_number();
    // Makes the next start fail, so the command's work never runs. The front end must still
    // receive a value it can show, with the code `unknown`, rather than a rejection.
    command::frame::testing::refuse_starts(1);
    auto lost = test::invoke(dispatcher, "cloud_runners_list", test::json_payload("{}"));
    ASSERT_TRUE(lost.value) << lost.rejection;
    EXPECT_EQ(*lost.value, Json({{"ok", false}, {"code", "unknown"}, {"error", command::frame::cancelled(n)}}));
}

}  // namespace
}  // namespace corvex::cloud_runners
