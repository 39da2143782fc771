// Answer cases of the knowledge, docs and memory views
// (support/answer_cases.hpp): the companion's lists are the shared fake's
// scenario entries, each with a row or two so the answers carry them.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/answer_cases.hpp"
#include "support/fake_corvex.hpp"

namespace corvex::test {
namespace {

// Builds one scenario entry: the answer is taken by value, so the arguments are added to the
// entry's own copy. It has to be a JSON object, as a string key cannot be set on an array.
Json knowledge_cli(const std::vector<std::string>& args, Json answer) {
    answer["args"] = args;
    return answer;
}

// The Orchestrator's folder in the app's data folder, and the companion's
// answers about the project's knowledge, docs and the Orchestrator's memory.
void knowledge_companion(AnswerPlace& place) {
    // This path is used again below as the --project-root of the memory listing, which is how that
    // listing is told apart from the project's own knowledge.
    const fs::path queen = place.data() / "queen";
    fs::create_directories(queen);
    // The second fact has no status, so the list covers both shapes. Json::array states the list
    // outright, because a brace list of two-element entries that start with a string, such as
    // {{"a", "b"}, {"c", "d"}}, is read as an object.
    const Json facts = Json::array(
        {{{"id", "build/tool"}, {"category", "build"}, {"key", "tool"}, {"value", "The project builds with tsc."},
          {"status", "verified"}},
         {{"id", "style/quotes"}, {"category", "style"}, {"key", "quotes"}, {"value", "Double quotes."}}});
    // The project_docs query "guide" occurs in the first page's id and title but in neither of the
    // second's. The second also lacks a date of change.
    const Json pages = Json::array({{{"id", "guide"}, {"title", "API guide"}, {"updated_at", "2026-01-02T10:00:00Z"}},
                                    {{"id", "notes"}, {"title", "Release notes"}}});
    // The id is the one the project_doc rows ask for, and the body mentions docs/notes.md, the
    // file the first doc_file row reads.
    const Json page = {{"id", "guide"}, {"title", "API guide"}, {"body", "## Start\nRead docs/notes.md first.\n"}};
    // The root equals the id in the knowledge_related payload, and both ids also occur among the
    // facts above. The one neighbour is at distance 1, within the requested depth of 2.
    const Json graph = {{"contract", "knowledge-related/1"},
                        {"root", "build/tool"},
                        {"nodes", Json::array({{{"id", "style/quotes"}, {"distance", 1}}})},
                        {"edges", Json::array({{{"from", "build/tool"}, {"to", "style/quotes"}, {"relation", "cites"}}})}};
    // The fact handoff/next is the one queen_memory_forget names, and the total has to follow the
    // number of facts listed.
    const Json memory = {{"contract", "local-read/1"},
                         {"kind", "knowledge.list"},
                         {"facts", Json::array({{{"category", "handoff"}, {"key", "next"}, {"value", "Land the parser."}}})},
                         {"total", 1}};
    // Entries for related and remove match by prefix, since an id or further options follow those
    // words. The others spell out their arguments, so a change to an option such as --limit 1000
    // has to be made here too.
    place.companion().scenario(
        {{"cli", Json::array({knowledge_cli({"knowledge", "export", "--format", "json"}, {{"json", {{"facts", facts}}}}),
                              knowledge_cli({"cloud", "docs", "list", "--json"}, {{"json", {{"pages", pages}}}}),
                              knowledge_cli({"cloud", "docs", "show", "guide", "--json"}, {{"json", {{"page", page}}}}),
                              knowledge_cli({"knowledge", "related"}, {{"match", "prefix"}, {"json", graph}}),
                              knowledge_cli({"knowledge", "list", "--json", "--project-root", queen.string(), "--limit", "1000"},
                                  {{"json", memory}}),
                              knowledge_cli({"knowledge", "remove"}, {{"match", "prefix"}, {"stdout", "Removed handoff/next.\n"}}),
                              // No service: the command line answers.
                              knowledge_cli({"serve", "--daemon"}, {{"builtin", true}, {"fail", true}})})}});
}

const AnswerCases g_knowledge_cases{{
    {.command = "doc_file", .payload = R"({"cwd": "$REPO", "path": "docs/notes.md"})"},
    {.command = "doc_file", .payload = R"({"cwd": "$REPO", "path": "docs/dot.png"})", .name = "image"},
    {.command = "knowledge_anchor_file", .payload = R"({"cwd": "$REPO", "path": "src/main.ts"})"},
    {.command = "knowledge_anchor_file", .payload = R"({"cwd": "$REPO", "path": "docs/dot.png"})", .name = "no_preview"},
    {.command = "knowledge_anchor_file", .payload = R"({"cwd": "$REPO", "path": "src/gone.ts"})", .name = "missing"},
    {.command = "knowledge_related", .payload = R"({"cwd": "$REPO", "id": "build/tool", "depth": 2})",
     .prepare = knowledge_companion},
    {.command = "project_doc", .payload = R"({"cwd": "$REPO", "id": "guide"})", .prepare = knowledge_companion},
    {.command = "project_doc", .payload = R"({"cwd": "$ROOT/gone", "id": "guide"})", .name = "refused"},
    {.command = "project_docs", .payload = R"({"cwd": "$REPO", "query": "guide"})", .prepare = knowledge_companion},
    {.command = "project_knowledge", .payload = R"({"cwd": "$REPO", "limit": 10})", .prepare = knowledge_companion},
    {.command = "queen_memory", .prepare = knowledge_companion},
    {.command = "queen_memory_forget", .payload = R"({"category": "handoff", "key": "next"})",
     .before = {{"queen_memory", "{}"}},
     .prepare = knowledge_companion},
}};

}  // namespace
}  // namespace corvex::test
