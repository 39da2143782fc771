// Answer cases of the language servers (support/answer_cases.hpp): the shared
// fake server (tests/fakes/lsp-echo) under the TypeScript server's name,
// admitted by the shared fake companion, answers hover and definition from
// its replies file.
#include <nlohmann/json.hpp>

#include "support/answer_cases.hpp"
#include "support/fake_corvex.hpp"

namespace corvex::test {
namespace {

// The server, whose definition is at `uri` (the file itself when empty).
void typescript_server_to(AnswerPlace& place, std::string uri) {
    (void)place.companion();  // the admission runs the server through it
    link_fake(place, "lsp-echo", "typescript-language-server");
    const fs::path replies = place.root() / "lsp-replies.json";
    if (uri.empty()) uri = "file://" + (place.repo() / "src/main.ts").string();
    write_file(replies,
               Json{{"textDocument/hover", {{"contents", {{"kind", "markdown"}, {"value", "const answer: 2"}}}}},
                    {"textDocument/definition",
                     {{"uri", uri},
                      {"range", {{"start", {{"line", 0}, {"character", 13}}}, {"end", {{"line", 0}, {"character", 19}}}}}}}}
                   .dump());
    place.env("LSP_ECHO_MODE", "serve,diagnose");
    place.env("LSP_ECHO_REPLIES", replies.string());
}

void typescript_server(AnswerPlace& place) { typescript_server_to(place, ""); }

constexpr const char* kOpenMain = R"({"cwd": "$REPO", "path": "src/main.ts", "text": "export const answer = 2;\n"})";
const AnswerStep kLspOpen{"lsp_open", kOpenMain};
constexpr const char* kAtAnswer = R"({"cwd": "$REPO", "path": "src/main.ts", "line": 0, "character": 14})";

// A server started for a case is ended by `lsp_stop`: the whole editing
// round (open, change, hover, definition, close) runs before it, each
// answer checked. The other cases ask with no server for the file's kind.
const AnswerCases g_lsp_cases{{
    {.command = "lsp_stop",
     .payload = R"({"cwd": "$REPO"})",
     .before = {kLspOpen,
                {"lsp_change", R"({"cwd": "$REPO", "path": "src/main.ts", "text": "export const answer = 3;\nERROR\n"})"},
                {"lsp_hover", kAtAnswer},
                {"lsp_definition", kAtAnswer},
                {"lsp_close", R"({"cwd": "$REPO", "path": "src/main.ts"})"}},
     .prepare = typescript_server},
    {.command = "lsp_hover", .payload = kAtAnswer, .name = "served", .before = {kLspOpen},
     .prepare = typescript_server, .then = {{"lsp_stop", R"({"cwd": "$REPO"})"}}},
    {.command = "lsp_definition", .payload = kAtAnswer, .name = "served", .before = {kLspOpen},
     .prepare = typescript_server, .then = {{"lsp_stop", R"({"cwd": "$REPO"})"}}},
    // A definition outside the project is named as such, never its path.
    {.command = "lsp_definition", .payload = kAtAnswer, .name = "outside", .before = {kLspOpen},
     .prepare = [](AnswerPlace& p) { typescript_server_to(p, "file:///usr/lib/node_modules/typescript/lib/lib.d.ts"); },
     .then = {{"lsp_stop", R"({"cwd": "$REPO"})"}}},
    {.command = "lsp_open", .payload = kOpenMain, .name = "no_server"},
    {.command = "lsp_change", .payload = kOpenMain, .name = "no_server"},
    {.command = "lsp_close", .payload = R"({"cwd": "$REPO", "path": "src/main.ts"})", .name = "no_server"},
    {.command = "lsp_definition", .payload = kAtAnswer, .name = "no_server"},
    {.command = "lsp_hover", .payload = kAtAnswer, .name = "no_server"},
}};

}  // namespace
}  // namespace corvex::test
