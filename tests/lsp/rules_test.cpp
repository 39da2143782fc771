// The language servers' pure rules, each as a table of the cases that tell
// them apart: file kinds, project paths and URIs, the companion's admission
// answer, hover texts and definition targets.
#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "lsp/conn.hpp"
#include "lsp/lookup.hpp"
#include "lsp/registry.hpp"
#include "lsp/sync.hpp"

namespace corvex::lsp {
namespace {

TEST(LspRules, FileKindsFollowTheLastExtensionOfTheFileName) {
    struct Case {
        const char* path;
        const char* kind;  // "" for none
        const char* language_id;
        const char* label;
    };
    const Case cases[] = {
        {"src/App.TSX", "typescript", "typescriptreact", "TypeScript"},
        {"lib/index.d.ts", "typescript", "typescript", "TypeScript"},
        {".ts", "typescript", "typescript", "TypeScript"},
        {"a/b.mjs", "typescript", "javascript", "JavaScript"},
        {"x.jsx", "typescript", "javascriptreact", "JavaScript"},
        {"src/main.rs", "rust", "rust", "Rust"},
        {"Makefile", "", "", ""},
        {"name.", "", "", ""},
        {"notes.txt", "", "", ""},
        {"pkg.old/readme", "", "", ""},
        {"pkg.old\\readme", "", "", ""},
    };
    for (const auto& c : cases) {
        auto s = server_for(c.path);
        if (!*c.kind) {
            EXPECT_FALSE(s) << c.path;
            continue;
        }
        ASSERT_TRUE(s) << c.path;
        EXPECT_EQ(s->kind.name, c.kind) << c.path;
        EXPECT_EQ(s->language_id, c.language_id) << c.path;
        EXPECT_EQ(s->label, c.label) << c.path;
    }
    EXPECT_EQ(server_for("a.ts")->kind.program, "typescript-language-server");
    EXPECT_EQ(server_for("a.ts")->kind.args, std::vector<std::string>{"--stdio"});
    EXPECT_EQ(server_for("a.rs")->kind.program, "rust-analyzer");
}

TEST(LspRules, ProjectPathsJoinOnlyBelowTheRoot) {
    const std::pair<const char*, const char*> ok[] = {
        {"./src/a.ts", "/p/src/a.ts"}, {"././src/a.ts", "/p/src/a.ts"}, {"  src/a.ts \t", "/p/src/a.ts"},
        {"src/./a.ts", "/p/src/./a.ts"}, {"a\\b.ts", "/p/a\\b.ts"},
    };
    for (const auto& [in, out] : ok) EXPECT_EQ(below("/p", in).value_or("refused"), out) << in;
    for (const char* in : {"", "./", "/etc/hosts", "../a.ts", "src/../a.ts", "src//a.ts", "src/", "  "}) {
        EXPECT_EQ(below("/p", in).error(), "This file is outside the project.") << in;
    }
}

TEST(LspRules, UrisEscapeEveryByteButTheUnreservedOnes) {
    EXPECT_EQ(uri_of("/home/me/my app/a+b.ts"), "file:///home/me/my%20app/a%2Bb.ts");
    EXPECT_EQ(uri_of("/x/\xc3\xa9"), "file:///x/%C3%A9");
    EXPECT_EQ(uri_of("C:/w/a.rs"), "file://C%3A/w/a.rs");
    EXPECT_EQ(uri_of("/a-b_c.d~e"), "file:///a-b_c.d~e");
    // And back again.
    EXPECT_EQ(path_of(uri_of("/home/me/my app/a+b.ts")), "/home/me/my app/a+b.ts");
}

TEST(LspRules, FileUrisAreReadBackIntoPaths) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"file:///p/a%20b.ts", "/p/a b.ts"},
        {"file://localhost/p/x.ts", "/p/x.ts"},
        {"file:///p/a+b", "/p/a+b"},
        {"file:///p/100%", "/p/100%"},
        {"file:///p/1%4", "/p/1%4"},
        {"file:///p/%2f", "/p//"},
        {"file:///C:/w/a.rs", "/C:/w/a.rs"},
        {"file:///p/%zz", std::nullopt},
        {"file:///p/%ff", std::nullopt},  // not UTF-8
        {"file://host/p", std::nullopt},   // not absolute
        {"file://", std::nullopt},
        {"http:///p", std::nullopt},
        {"untitled:1", std::nullopt},
    };
    for (const auto& [uri, path] : cases) EXPECT_EQ(path_of(uri), path) << uri;
}

TEST(LspRules, InsideAnswersOnlyRealNamesBelowTheRoot) {
    const std::tuple<const char*, const char*, std::optional<std::string>> cases[] = {
        {"/p", "/p/a/b.ts", "a/b.ts"}, {"/p", "/p", std::nullopt},   {"/p", "/p/", std::nullopt},
        {"/p", "/p2/a", std::nullopt}, {"/p", "/P/a", std::nullopt}, {"/p", "/p/a/", std::nullopt},
        {"/p", "/p/./a", std::nullopt}, {"/p", "/p/a/../b", std::nullopt}, {"/p", "/p//a", std::nullopt},
    };
    for (const auto& [root, path, rel] : cases) EXPECT_EQ(inside(root, path), rel) << root << " " << path;
}

TEST(LspRules, TheLastDecidingLineOfTheAdmissionCounts) {
    using K = Admit::Kind;
    const std::pair<std::string, Admit> cases[] = {
        {"{\"kind\":\"client.exec\",\"exit_code\":0}\n{\"kind\":\"progress\"}\nplain text\n", {K::Admitted, ""}},
        {"{\"kind\":\"client.exec\",\"exit_code\":0}\r\n", {K::Admitted, ""}},
        {"{\"kind\":\"client.exec\",\"exit_code\":1}", {K::Unavailable, ""}},
        {"{\"kind\":\"client.exec\",\"exit_code\":0.0}", {K::Unavailable, ""}},
        {"{\"kind\":\"client.exec\"}", {K::Unavailable, ""}},
        {"{\"kind\":\"error\",\"error\":{\"code\":\"forbidden\"}}", {K::Refused, "refused"}},
        {"{\"kind\":\"error\",\"error\":{\"code\":\"forbidden\",\"message\":\"Not in this project.\"}}",
         {K::Refused, "Not in this project."}},
        {"{\"kind\":\"error\",\"error\":{\"code\":\"io\",\"message\":\"x\"}}", {K::Unavailable, ""}},
        {"{\"kind\":\"error\",\"error\":{\"code\":\"forbidden\"}}\n{\"kind\":\"client.exec\",\"exit_code\":0}",
         {K::Admitted, ""}},
        {"{\"kind\":\"client.exec\",\"exit_code\":0}\n{\"kind\":\"error\",\"error\":{\"code\":\"forbidden\"}}",
         {K::Refused, "refused"}},
        {"no json at all\n", {K::Unavailable, ""}},
        {"", {K::Unavailable, ""}},
        {"[1]\n{\"kind\":7}", {K::Unavailable, ""}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(admit_answer(text), want) << text;
    EXPECT_EQ(admit_args("/r", "rust-analyzer"),
              (std::vector<std::string>{"client", "exec", "--json", "--session", "cloud-editor", "--agent", "cloud-lsp",
                                        "--project-root", "/r", "--cwd", "/r", "--", "rust-analyzer", "--version"}));
}

TEST(LspRules, HoverContentsBecomeOneTrimmedText) {
    const std::string fence = "```typescript\nlet x\n```";
    const std::pair<Json, Json> cases[] = {
        {{{"contents", "let x: number"}}, "let x: number"},
        {{{"contents", {{"kind", "markdown"}, {"value", "let x"}}}}, "let x"},
        {{{"contents", {{"language", "typescript"}, {"value", "let x"}}}}, fence},
        {{{"contents", Json::array({"A", {{"language", "ts"}, {"value", "B"}}, 3, {{"kind", "x"}}})}}, "A\n\n```ts\nB\n```"},
        {{{"contents", " \n\t "}}, nullptr},
        {{{"contents", nullptr}}, nullptr},
        {Json::object(), nullptr},
        {nullptr, nullptr},
        {{{"contents", 5}}, nullptr},
    };
    for (const auto& [result, want] : cases) EXPECT_EQ(hover_of(result), want) << result.dump();
    const std::string long_text = "  " + std::string(25000, 'h') + "  ";
    EXPECT_EQ(hover_of(Json{{"contents", long_text}}), std::string(20000, 'h'));
}

TEST(LspRules, DefinitionsPickOneLocationAndItsStart) {
    const Json r = {{"start", {{"line", 12}, {"character", 4}}}, {"end", {{"line", 12}, {"character", 9}}}};
    const Json sel = {{"start", {{"line", 3}, {"character", 1}}}};
    const Json neg = {{"start", {{"line", -1}, {"character", 0}}}};
    struct Case {
        Json result;
        std::optional<std::tuple<std::string, std::int64_t, std::int64_t>> want;
    };
    const Case cases[] = {
        {{{"uri", "file:///p/a.ts"}, {"range", r}}, {{"file:///p/a.ts", 12, 4}}},
        {Json::array({{{"uri", "file:///p/b.ts"}, {"range", sel}}, {{"uri", "file:///p/a.ts"}, {"range", r}}}),
         {{"file:///p/b.ts", 3, 1}}},
        {{{"targetUri", "file:///p/l.ts"}, {"targetRange", r}, {"targetSelectionRange", sel}}, {{"file:///p/l.ts", 3, 1}}},
        {{{"targetUri", "file:///p/l.ts"}, {"targetRange", r}}, {{"file:///p/l.ts", 12, 4}}},
        {{{"uri", 5}, {"targetUri", "file:///p/l.ts"}, {"range", r}}, std::nullopt},
        {{{"uri", "file:///p/a.ts"}, {"range", neg}}, std::nullopt},
        {{{"uri", "file:///p/a.ts"}}, std::nullopt},
        {Json::array(), std::nullopt},
        {nullptr, std::nullopt},
        {"file:///p/a.ts", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = pick_location(c.result);
        if (!c.want) {
            EXPECT_FALSE(got) << c.result.dump();
            continue;
        }
        ASSERT_TRUE(got) << c.result.dump();
        EXPECT_EQ(std::tie(got->uri, got->line, got->character),
                  std::tie(std::get<0>(*c.want), std::get<1>(*c.want), std::get<2>(*c.want)));
    }
}

TEST(LspRules, TheHandshakeAsksForUtf16AndNamesTheFolder) {
    const Json p = initialize_params("/home/me/my app");
    EXPECT_EQ(p["rootUri"], "file:///home/me/my%20app");
    EXPECT_EQ(p["rootPath"], "/home/me/my app");
    EXPECT_EQ(p["workspaceFolders"].dump(), R"([{"uri":"file:///home/me/my%20app","name":"my app"}])");
    EXPECT_EQ(p["clientInfo"].dump(), R"({"name":"Corvex"})");
    EXPECT_EQ(p["capabilities"].dump(),
              R"({"general":{"positionEncodings":["utf-16"]},"textDocument":{"synchronization":{"didSave":false,)"
              R"("dynamicRegistration":false},"hover":{"contentFormat":["markdown","plaintext"]},"definition":)"
              R"({"linkSupport":true},"publishDiagnostics":{"relatedInformation":false,"versionSupport":true}},)"
              R"("workspace":{"configuration":true,"workspaceFolders":true},"window":{"workDoneProgress":false}})");
}

TEST(LspRules, TheHandWrittenChangeIsTheSameJson) {
    const std::string texts[] = {"", "plain", "quote \" and \\ back", "line\nfeed\r\n\ttab", std::string("nul\0and\x01\x1f\x7f", 10),
                                 "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80", "\b\f",
                                 "\"at both ends\\", "\n", std::string(70000, 'y') + "\x1b[0m" + std::string(3, '"')};
    for (const auto& text : texts) {
        Json want = Json::object();
        want["jsonrpc"] = "2.0";
        want["method"] = "textDocument/didChange";
        want["params"]["textDocument"]["uri"] = "file:///p/a%20b.rs";
        want["params"]["textDocument"]["version"] = 7;
        want["params"]["contentChanges"] = Json::array({{{"text", text}}});
        const std::string got = change_message("file:///p/a%20b.rs", 7, text);
        EXPECT_EQ(Json::parse(got).dump(), want.dump()) << got;
    }
}

// Every length around the 16-byte blocks, with the bytes that need escaping
// at every position of a block and at the very end.
TEST(LspRules, TheChangeTextRoundTripsWhereverItsEscapesFall) {
    std::mt19937 random(7);
    const std::string alphabet = std::string("ab\"\\\n\r\t\x01\x1f ~", 12) + "\x7f";  // with its NUL
    for (int round = 0; round < 3000; ++round) {
        std::string text(static_cast<std::size_t>(round % 70), 'x');
        for (auto& c : text) {
            if (random() % 4 == 0) c = alphabet[random() % alphabet.size()];
        }
        const Json got = Json::parse(change_message("file:///a", 1, text));
        ASSERT_EQ(got["params"]["contentChanges"][0]["text"].get<std::string>(), text) << round;
    }
}

}  // namespace
}  // namespace corvex::lsp
