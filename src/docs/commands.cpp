/*
 * Registers three commands that share one shape: read the arguments, resolve the host to a place,
 * then give a closure that does the read to a frame helper. For the list and the page, a place
 * that can't be resolved becomes a document with `ok` false and the reason; the file command hands
 * that error on instead. The closures hold copies, so they refer to neither of the handler's
 * locals.
 */
#include "docs/commands.hpp"

#include <nlohmann/json.hpp>

#include "command/args.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "docs/answers.hpp"
#include "docs/reads.hpp"

namespace corvex::docs {
namespace {

// A refused list still has `pages`, as an empty array; the refusal of a single page has no such
// key.
Json refused_with_pages(const std::string& reason) {
    Json doc = Json::object();
    doc["ok"] = false;
    doc["reason"] = reason;
    doc["pages"] = Json::array();
    return doc;
}

Json refused_page(const std::string& reason) {
    Json doc = Json::object();
    doc["ok"] = false;
    doc["reason"] = reason;
    return doc;
}

}  // namespace

void register_commands(command::Registry& registry) {
    // The list, searched and capped; a document in every case.
    registry.add("project_docs", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::ProjectDocs::read(call));
        auto at = command::frame::place(a.host);
        if (!at) return refused_with_pages(at.error().message);
        // An absent limit, or one of 500 or more, gives 500; 20 stays 20 and 0 stays 0.
        const std::uint64_t cap = a.limit && *a.limit < kMaxPages ? *a.limit : kMaxPages;
        return command::frame::failure_document(
            [at = *at, cwd = a.cwd, force = a.force.value_or(false), query = a.query, cap] {
                return filtered(pages_at(at, cwd, force), query, cap);
            },
            refused_with_pages);
    });

    // One page, as read; a document in every case.
    registry.add("project_doc", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::ProjectDoc::read(call));
        auto at = command::frame::place(a.host);
        if (!at) return refused_page(at.error().message);
        return command::frame::failure_document(
            [at = *at, cwd = a.cwd, id = a.id, force = a.force.value_or(false)] { return show_at(at, cwd, id, force); },
            refused_page);
    });

    // A file a page names, or the sentence why it is not shown.
    registry.add("doc_file", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::DocFile::read(call));
        TRY(auto at, command::frame::place(a.host));
        return command::frame::value_or_error([at, cwd = a.cwd, path = a.path]() -> Result<Json> {
            TRY(auto view, file_at(at, cwd, path));
            return session_data::to_json(view);
        });
    });
}

}  // namespace corvex::docs
