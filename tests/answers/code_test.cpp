// Answer cases of the code editor's files, search and media
// (support/answer_cases.hpp). Search asks the shared fake companion's
// built-in context search over the small project.
#include <string>

#include <nlohmann/json.hpp>

#include "support/answer_cases.hpp"
#include "support/fake_corvex.hpp"

namespace corvex::test {
namespace {

// The companion, through which the editor lists folders, saves, and asks
// whether a file may be shown.
void with_companion(AnswerPlace& place) { (void)place.companion(); }

// The companion's context search answering `text` (its symbol and meaning
// searches have no built-in answer).
void search_answers(AnswerPlace& place, const std::string& text) {
    place.companion().scenario(
        {{"service",
          {{"tools",
            {{"ctx_search",
              {{"status", 200},
               {"json", {{"result", {{"isError", false}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}}}}}}}}}}}});
}

const AnswerStep kReadMain{"code_read", R"({"cwd": "$REPO", "path": "src/main.ts"})"};
const AnswerStep kInfoDot{"media_info", R"({"cwd": "$REPO", "path": "docs/dot.png"})"};

const AnswerCases g_code_cases{{
    {.command = "answer_page_save", .payload = R"({"path": "$ROOT/answer.html", "text": "<html><body>Two.</body></html>"})"},
    {.command = "code_dir", .payload = R"({"cwd": "$REPO", "dir": "docs"})", .prepare = with_companion},
    {.command = "code_read", .payload = kReadMain.payload},
    // The committed text, as the change view asks for it.
    {.command = "code_read", .payload = R"({"cwd": "$REPO", "path": "src/main.ts", "rev": "HEAD"})", .name = "at_head",
     .prepare = with_companion},
    {.command = "code_stat", .payload = R"({"cwd": "$REPO", "paths": ["src/main.ts", "gone.ts"]})"},
    {.command = "code_tree", .payload = R"({"cwd": "$REPO"})"},
    {.command = "code_write",
     .payload = R"({"cwd": "$REPO", "path": "src/main.ts", "text": "export const answer = 3;\n", "base": "$0/hash"})",
     .before = {kReadMain},
     .prepare = with_companion},
    // The companion's write prints no answer it could be held to: whether
    // the file was saved is not known.
    {.command = "code_write",
     .payload = R"({"cwd": "$REPO", "path": "src/main.ts", "text": "export const answer = 3;\n", "base": "$0/hash"})",
     .name = "unconfirmed", .before = {kReadMain},
     .prepare = [](AnswerPlace& place) {
         place.companion().scenario(
             {{"cli", {{{"args", {"client", "fs-write"}}, {"match", "prefix"}, {"stdout", "saved\n"}}}}});
     }},
    // Changed on disk since it was read: the save is refused as a conflict.
    {.command = "code_write",
     .payload = R"({"cwd": "$REPO", "path": "src/main.ts", "text": "export const answer = 4;\n", "base": "stale"})",
     .name = "conflict",
     .prepare = with_companion},
    {.command = "media_excerpt", .payload = R"({"cwd": "$REPO", "path": "docs/notes.md"})", .prepare = with_companion},
    {.command = "media_info", .payload = kInfoDot.payload, .prepare = with_companion},
    {.command = "media_open", .payload = R"({"cwd": "$REPO", "path": "docs/dot.png", "reveal": false})",
     .prepare = [](AnswerPlace& place) {
         with_companion(place);
         link_fake(place, "xdg-open");
     }},
    {.command = "search_run",
     .payload = R"({"cwd": "$REPO", "mode": "text", "query": "answer", "opts": {"word": true}, "seq": 1})",
     .prepare = with_companion},
    {.command = "search_run",
     .payload = R"({"cwd": "$REPO", "mode": "symbol", "query": "answer"})",
     .name = "symbol",
     .prepare = [](AnswerPlace& place) {
         search_answers(place, "Found 1 symbol\n---\nsrc/main.ts#answer@L1 (+const, export)\n1| export const answer = 2;\n");
     }},
    {.command = "search_run",
     .payload = R"({"cwd": "$REPO", "mode": "semantic", "query": "the answer"})",
     .name = "semantic",
     .prepare = [](AnswerPlace& place) {
         search_answers(place, "--- Result 1 (score: 0.82) ---\nsrc/main.ts :: answer [const] (L1)\n"
                               "export const answer = 2;\n");
     }},
    {.command = "media_cancel", .payload = R"({"token": "$0/token", "gen": 1})", .before = {kInfoDot},
     .prepare = with_companion},
}};

}  // namespace
}  // namespace corvex::test
