// Tables for the pure parts of host sync: targets, the scan and answer
// readers, and the push policy.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host_moves/host_sync.hpp"

namespace corvex::host_sync::policy_test {
namespace {

// Feeds hand-built targets, worktree rows and raw script output to the pure functions of host sync
// and compares each answer with a table. The first tests settle which targets `valid`,
// `keep_valid` and `from_json` accept. The middle ones start from a plain row made by `row_on`,
// change a few fields and check where the push policy would send the branch and whether it would
// push. The last ones read scan, relation and fast-forward text back into values. A and B serve as
// two different 40-digit commit ids, mostly A for a row's head and B for origin's side.
const std::string A(40, 'a');
const std::string B(40, 'b');

TEST(HostSyncTargets, ValidityTable) {
    // Baseline for the table: most rows change a single field of it, so a wrong answer points at
    // that field.
    const Target good{"box-1.lan@x_y", "Box", "/home/me/src/app", "~/src/app"};
    struct Case {
        const char* name;
        Target target;
        bool valid;
    };
    // Works on a copy, so one case's change can't leak into the next.
    auto with = [&](auto change) {
        Target t = good;
        change(t);
        return t;
    };
    // Limits come in pairs, one value on each side: 128 and 129 bytes, `/..` and `/..x`. U+0085
    // and U+00A0 share the lead byte 0xC2, but just the first is a control character, so a test of
    // single bytes can't tell them apart. The literals are split before "b" because b is a hex
    // digit and would otherwise be read as part of the `\x` escape.
    const Case cases[] = {
        {"good", good, true},
        {"absolute host folder", with([](Target& t) { t.remote_root = "/home/u/src/app"; }), true},
        {"alias with a leading dash", with([](Target& t) { t.alias = "-oProxyCommand=x"; }), false},
        {"alias with a space", with([](Target& t) { t.alias = "box 1"; }), false},
        {"alias of 128 bytes", with([](Target& t) { t.alias = std::string(128, 'a'); }), true},
        {"alias of 129 bytes", with([](Target& t) { t.alias = std::string(129, 'a'); }), false},
        {"empty alias", with([](Target& t) { t.alias = ""; }), false},
        {"root with ..", with([](Target& t) { t.root = "/home/me/../etc"; }), false},
        {"root ending in ..", with([](Target& t) { t.root = "/home/.."; }), false},
        {"root with ..x is fine", with([](Target& t) { t.root = "/home/..x"; }), true},
        {"relative root", with([](Target& t) { t.root = "home/me"; }), false},
        {"empty root", with([](Target& t) { t.root = ""; }), false},
        {"root with a control character", with([](Target& t) { t.root = "/home/a\tb"; }), false},
        {"root with U+0085", with([](Target& t) { t.root = "/home/a\xc2\x85" "b"; }), false},
        {"root with U+00A0", with([](Target& t) { t.root = "/home/a\xc2\xa0" "b"; }), true},
        {"host folder outside the jail", with([](Target& t) { t.remote_root = "~/other/app"; }), false},
        {"host folder with ..", with([](Target& t) { t.remote_root = "~/src/../x"; }), false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid(c.target), c.valid) << c.name;
    // Picks rows by index: 2 (leading dash) and 5 (129 bytes) are invalid, 1 (absolute host
    // folder) is valid. A row inserted above them shifts these indexes. The survivors must come
    // out in the order they were given.
    const auto kept = keep_valid({cases[2].target, good, cases[5].target, cases[1].target});
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0], good);
    EXPECT_EQ(kept[1], cases[1].target);
}

TEST(HostSyncTargets, ConversionTable) {
    const Target want{"h", "Box", "/r", "~/src/r"};
    EXPECT_EQ(Target::from_json(Json::parse(R"({"alias":"h","label":"Box","root":"/r","remote_root":"~/src/r"})")),
              want);
    // The array form has no keys, so position decides: alias, label, root, remote_root.
    EXPECT_EQ(Target::from_json(Json::parse(R"(["h","Box","/r","~/src/r"])")), want);
    // Each text is well-formed JSON, so the refusal has to come from `from_json`. A missing,
    // extra, null or non-string field rejects the whole target; nothing is filled in or converted.
    for (const char* bad : {R"(["h","Box","/r"])", R"(["h","Box","/r","~/src/r","x"])",
                            R"({"alias":"h","root":"/r","remote_root":"~/src/r"})", R"(["h","Box","/r",4])",
                            R"({"alias":"h","label":null,"root":"/r","remote_root":"~/src/r"})", R"("h")"}) {
        EXPECT_FALSE(Target::from_json(Json::parse(bad))) << bad;
    }
}

TEST(HostSyncPolicy, ProtectedTable) {
    // Case is ignored here. `release/` counts even with nothing after the slash, and `Release-2`
    // shows that a dash after the word protects as well.
    for (const char* name : {"Main", "MASTER", "Release-2", "dev", "prod", "trunk", "stable", "develop", "staging",
                             "gh-pages", "production", "release/", "release/1.2", "hotfix/x", "HotFix/y"}) {
        EXPECT_TRUE(is_protected(name)) << name;
    }
    // Near misses: a longer word (`mainly`, `releases/x`), a prefix without its slash (`hotfix`),
    // and a protected word that is just the last part of the name (`feat/main`).
    for (const char* name : {"", "mainly", "releases/x", "hotfix", "mainline", "Main2", "feat/main", "releasex"}) {
        EXPECT_FALSE(is_protected(name)) << name;
    }
}

// The fields not set here keep the defaults of Row, and the tables lean on that: no upstream, no
// merge head, zero counts. Passing `std::nullopt` as the branch makes a detached worktree.
Row row_on(std::optional<std::string> branch) {
    Row r;
    r.root = "/r";
    r.path = "/r";
    r.branch = std::move(branch);
    r.head = A;
    return r;
}

TEST(HostSyncPolicy, DestinationTable) {
    struct Case {
        const char* name;
        Row row;
        PushDest want;
    };
    // Leaves `merge_head` unset, because the destination is worked out from the names alone.
    auto merge = [](std::string branch, std::string merge_branch) {
        Row r = row_on(std::move(branch));
        r.merge_branch = std::move(merge_branch);
        return r;
    };
    auto up = [](std::string branch) {
        Row r = row_on(std::move(branch));
        r.upstream = B;
        return r;
    };
    using K = PushDest::Kind;
    // A merge branch is looked at first: equal to the row's own name it gives SameName, otherwise
    // Named with that name. A protected one is passed over and the branch's own name decides, so
    // `feat/x` with `main` gives SameName but `scratch` with `main` gives Nowhere. Prefixes are
    // case-sensitive here, unlike in `is_protected`. `main` still gets a destination; holding it
    // back is the job of `push_decision`.
    const Case cases[] = {
        {"merge branch is its own name", merge("topic", "topic"), {K::SameName, {}}},
        {"merge branch elsewhere", merge("topic", "feat/base"), {K::Named, "feat/base"}},
        {"protected merge branch skipped", merge("feat/x", "main"), {K::SameName, {}}},
        {"protected merge branch, unconventional", merge("scratch", "main"), {K::Nowhere, {}}},
        {"conventional", row_on("feat/x"), {K::SameName, {}}},
        {"conventional nested", row_on("fix/a/b"), {K::SameName, {}}},
        {"prefix case counts", row_on("Feat/x"), {K::Nowhere, {}}},
        {"empty rest", row_on("feat/"), {K::Nowhere, {}}},
        {"double slash", row_on("feat/a//b"), {K::Nowhere, {}}},
        {"trailing slash", row_on("feat/a/"), {K::Nowhere, {}}},
        {"generated merge", row_on("feat/fix-merge"), {K::Nowhere, {}}},
        {"generated merge, nested", row_on("test/a/x-merge"), {K::Nowhere, {}}},
        {"five digits generated", row_on("feat/login-12345"), {K::Nowhere, {}}},
        {"four digits conventional", row_on("feat/ab-1234"), {K::SameName, {}}},
        {"no upstream, unconventional", row_on("scratch"), {K::Nowhere, {}}},
        {"no upstream, protected", row_on("main"), {K::SameName, {}}},
        {"upstream known", up("scratch"), {K::SameName, {}}},
    };
    for (const auto& c : cases) EXPECT_EQ(row_dest(c.row), c.want) << c.name;
}

TEST(HostSyncPolicy, DecisionTable) {
    struct Case {
        const char* name;
        Row row;
        PushDecision want;
    };
    // Takes the branch as an optional so that the detached row can be built the same way as the
    // others.
    auto make = [](std::optional<std::string> branch, auto change) {
        Row r = row_on(std::move(branch));
        change(r);
        return r;
    };
    // Counts against an upstream that is known; rows without one are judged by `unpushed` instead.
    auto tracked = [&](std::string branch, std::uint32_t ahead, std::uint32_t behind) {
        return make(branch, [=](Row& r) {
            r.upstream = B;
            r.ahead = ahead;
            r.behind = behind;
        });
    };
    using D = PushDecision;
    // Which counts matter depends on the destination. A Named one uses `merge_ahead` and
    // `merge_behind`, but without a merge head `unpushed` decides: 1 gives UpstreamGone, 0 gives
    // InSync. Two unpushed commits on new `feat/x` are pushed, yet with `tracking` set and the
    // upstream missing they give UpstreamGone, so a branch deleted on origin is not created again.
    // Protection matters once there is something to push: `main` at 0 ahead and 1 behind is
    // Behind, at 1 and 1 it is Protected.
    const Case cases[] = {
        {"detached", make(std::nullopt, [](Row& r) { r.unpushed = 3; }), D::Detached},
        {"named, merge head gone, unpushed", make("topic", [](Row& r) { r.merge_branch = "base"; r.unpushed = 1; }), D::UpstreamGone},
        {"named, merge head gone, nothing", make("topic", [](Row& r) { r.merge_branch = "base"; }), D::InSync},
        {"named, both", make("topic", [](Row& r) { r.merge_branch = "base"; r.merge_head = B; r.merge_ahead = 1; r.merge_behind = 1; }), D::Diverged},
        {"named, ahead", make("topic", [](Row& r) { r.merge_branch = "base"; r.merge_head = B; r.merge_ahead = 2; }), D::Push},
        {"named, behind", make("topic", [](Row& r) { r.merge_branch = "base"; r.merge_head = B; r.merge_behind = 2; }), D::Behind},
        {"named, even", make("topic", [](Row& r) { r.merge_branch = "base"; r.merge_head = B; }), D::InSync},
        {"new conventional, nothing unpushed", make("feat/x", [](Row&) {}), D::InSync},
        {"new conventional, unpushed", make("feat/x", [](Row& r) { r.unpushed = 2; }), D::Push},
        {"tracking branch deleted on origin", make("topic", [](Row& r) { r.merge_branch = "topic"; r.tracking = true; r.unpushed = 2; }), D::UpstreamGone},
        {"protected, no upstream", make("main", [](Row& r) { r.unpushed = 1; }), D::Protected},
        {"main one ahead", tracked("main", 1, 0), D::Protected},
        {"main one behind", tracked("main", 0, 1), D::Behind},
        {"main ahead and behind", tracked("main", 1, 1), D::Protected},
        {"topic even", tracked("topic", 0, 0), D::InSync},
        {"topic ahead", tracked("topic", 2, 0), D::Push},
        {"topic both", tracked("topic", 2, 1), D::Diverged},
        {"scratch with 2 unpushed", make("scratch", [](Row& r) { r.unpushed = 2; }), D::NoDestination},
        {"scratch with none", make("scratch", [](Row&) {}), D::InSync},
    };
    for (const auto& c : cases) EXPECT_EQ(push_decision(c.row), c.want) << c.name;
}

TEST(HostSyncPolicy, OwnCommitsTable) {
    Row r = row_on("x");
    // Three different numbers, so the result shows which field it was taken from.
    r.ahead = 1;
    r.merge_ahead = 2;
    r.unpushed = 3;
    EXPECT_EQ(own_commits(r), 3u) << "neither upstream nor merge head";
    // Sources are added from weakest to strongest; each step must override the one before. Setting
    // the upstream first would hide the merge head step.
    r.merge_head = B;
    EXPECT_EQ(own_commits(r), 2u) << "merge head";
    r.upstream = B;
    EXPECT_EQ(own_commits(r), 1u) << "upstream first";
}

TEST(HostSyncPolicy, AdoptableTable) {
    const std::string T(40, 'e');
    Row base = row_on("feat/x");
    base.upstream = B;
    base.behind = 2;
    base.dirty = true;
    // Has to be set to false explicitly: an unset value means not measured, and that alone makes
    // the row unfit, as a case below shows.
    base.busy = false;
    base.tree = T;
    base.upstream_tree = T;
    // Must hold first; if the baseline failed, the false results below would prove nothing about
    // the single changes.
    EXPECT_TRUE(adoptable(base));
    struct Case {
        const char* name;
        // A plain function pointer takes lambdas without captures, so the case with another tree
        // builds its own string instead of using a local.
        void (*change)(Row&);
    };
    const Case cases[] = {
        {"detached", [](Row& r) { r.branch.reset(); }},
        {"no upstream", [](Row& r) { r.upstream.reset(); }},
        {"clean", [](Row& r) { r.dirty = false; }},
        {"dirty not read", [](Row& r) { r.dirty.reset(); }},
        {"busy", [](Row& r) { r.busy = true; }},
        {"busy not measured", [](Row& r) { r.busy.reset(); }},
        {"ahead", [](Row& r) { r.ahead = 1; }},
        {"not behind", [](Row& r) { r.behind = 0; }},
        {"no tree", [](Row& r) { r.tree.reset(); }},
        {"no upstream tree", [](Row& r) { r.upstream_tree.reset(); }},
        {"other tree", [](Row& r) { r.tree = std::string(40, 'f'); }},
    };
    for (const auto& c : cases) {
        // Starts again from the fitting row, so each case tests one change alone.
        Row r = base;
        c.change(r);
        EXPECT_FALSE(adoptable(r)) << c.name;
    }
}

// Puts a tab before each field, so an empty field still holds its column: {"/r", ""} becomes `W`,
// tab, `/r`, tab, newline.
std::string w_line(const std::vector<std::string>& fields) {
    std::string s = "W";
    for (const auto& f : fields) s += "\t" + f;
    return s + "\n";
}

TEST(HostSyncScanRows, ParseTable) {
    // Upper case on purpose: commit ids are accepted in either case and kept as written.
    const std::string C64(64, 'C');
    std::string out;
    // The root contains a space, which must survive because fields are split at tabs. An `ok` root
    // leaves no trace in the result, while `missing` and `jail` both land in `bad_roots`.
    out += "R\t/r one\tok\r\n";
    out += "R\t/gone\tmissing\n";
    out += "R\t~/x\tjail\n";
    out += "F\t/r one\r\n";
    // Unknown lines are skipped. `WX` checks that the whole first field is compared, not just its
    // first letter.
    out += "noise line\n";
    out += "WX\tignored\n";
    // Full row with CRLF; counts "+3", " 3", "3x".
    out += "W\t/r one\t/r one\tfeat/x\t" + A + "\t" + B + "\t+3\t 3\t1\t0\t" + A + "\t" + B +
           "\t0\t1\tbase\t" + B + "\t3x\t7\r\n";
    // 12 columns: no merge columns.
    out += w_line({"/r", "/r/wt", "", A, "", "0", "0", "-", "-", "", ""});
    // A head of 39 digits is dropped; one of 64 (SHA-256) is taken.
    out += w_line({"/r", "/r/short", "x", std::string(39, 'a'), "", "0", "0", "0", "0", "", "", "0", "0", "", "", "0", "0"});
    out += w_line({"/r", "/r/sha256", "x", C64, "", "0", "0", "0", "0", "", "", "0", "0", "", "", "0", "0"});
    // Too few fields.
    out += "W\t/r\t/r/few\tx\t" + A + "\n";
    out += "@@end\r\n";
    const auto scan = parse_scan(out);
    ASSERT_TRUE(scan) << scan.error();
    EXPECT_EQ(scan->bad_roots, (std::vector<std::string>{"/gone", "~/x"}));
    EXPECT_EQ(scan->fetch_failed, (std::vector<std::string>{"/r one"}));
    // Five W lines go in and three rows come out: the 39-digit head and the line with too few
    // fields are dropped without failing the scan.
    ASSERT_EQ(scan->rows.size(), 3u);
    const Row& full = scan->rows[0];
    EXPECT_EQ(full.root, "/r one");
    EXPECT_EQ(full.branch, "feat/x");
    EXPECT_EQ(full.upstream, B);
    EXPECT_EQ(full.ahead, 3u);
    EXPECT_EQ(full.behind, 3u);
    EXPECT_EQ(full.dirty, true);
    EXPECT_EQ(full.busy, false);
    EXPECT_EQ(full.tree, A);
    EXPECT_EQ(full.upstream_tree, B);
    EXPECT_EQ(full.unpushed, 0u);
    EXPECT_TRUE(full.tracking);
    EXPECT_EQ(full.merge_branch, "base");
    EXPECT_EQ(full.merge_head, B);
    EXPECT_EQ(full.merge_ahead, 0u) << "\"3x\" reads as 0";
    EXPECT_EQ(full.merge_behind, 7u) << "the carriage return is gone";
    const Row& twelve = scan->rows[1];
    EXPECT_EQ(twelve.path, "/r/wt");
    EXPECT_FALSE(twelve.branch);
    // Tests that there is no value at all: `-` means not read, which differs from the `false` that
    // `0` gives in the full row.
    EXPECT_FALSE(twelve.dirty);
    EXPECT_FALSE(twelve.busy);
    // The short row ends before this column, so the count falls back to zero.
    EXPECT_EQ(twelve.unpushed, 0u);
    EXPECT_FALSE(twelve.tracking);
    EXPECT_FALSE(twelve.merge_branch);
    EXPECT_EQ(scan->rows[2].head, C64);

    // The same output without carriage returns reads the same.
    std::string plain = out;
    std::erase(plain, '\r');
    const auto again = parse_scan(plain);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->rows, scan->rows);

    // The end marker must be a line of its own. Output cut off earlier is an error rather than a
    // shorter list, which would look as if worktrees had vanished.
    for (const char* cut : {"", "R\t/r\tok\n", "@@end \n", "x@@end\n"}) {
        const auto bad = parse_scan(cut);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error(), "the worktrees could not be read");
    }
    EXPECT_EQ(hex(std::string(40, 'F')), std::string(40, 'F'));
    EXPECT_FALSE(hex(std::string(40, 'g')));
}

TEST(HostSyncScanRows, RelationTable) {
    using K = Rel::Kind;
    struct Case {
        const char* text;
        Rel want;
    };
    // The first number counts commits found just here, the second those found just on the host.
    // When both are above zero the answer carries the first, so `x 4 y 5` gives Diverged with 4.
    // Words that are not numbers are skipped, and so is 99999999999, which doesn't fit in 32 bits:
    // `2 0` remains and reads as MacAhead with 2.
    const Case cases[] = {
        {"3\t0\n", {K::MacAhead, 3}},
        {"0\t2\n", {K::HostAhead, 2}},
        {"1\t1\n", {K::Diverged, 1}},
        {"0 0", {K::Same, 0}},
        {"@@nomac\n", {K::NoMac, 0}},
        {"@@jail\n/home/u/elsewhere\n", {K::Unreadable, 0}},
        {"", {K::Unreadable, 0}},
        {"x 4 y 5", {K::Diverged, 4}},
        {"99999999999 2 0", {K::MacAhead, 2}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_rel(c.text), c.want) << c.text;
}

TEST(HostSyncScanRows, FastForwardAnswerTable) {
    // K marks an index as done, X as kept back with the file in the way. Indexes 0 and 4 are done,
    // 2 and 3 are kept, the latter with no file name. `K` with `x`, `K` alone, and the unknown
    // marks `Z` and `?` are skipped without stopping the reading.
    const auto a = parse_ff("K\t0\r\nX\t2\tconfig/local.json\nX\t 3 \n\nK\tx\nZ\t1\nK\n?\t5\tz\nK\t4\n");
    EXPECT_EQ(a.done, (std::vector<std::size_t>{0, 4}));
    ASSERT_EQ(a.kept.size(), 2u);
    EXPECT_EQ(a.kept[0], (std::pair<std::size_t, std::string>{2, "config/local.json"}));
    EXPECT_EQ(a.kept[1], (std::pair<std::size_t, std::string>{3, ""}));
    const auto tabs = parse_ff("X\t1\ta\tb\n");
    ASSERT_EQ(tabs.kept.size(), 1u);
    EXPECT_EQ(tabs.kept[0].second, "a\tb") << "the file keeps its own tabs";
}

}  // namespace
}  // namespace corvex::host_sync::policy_test
