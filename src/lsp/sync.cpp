/*
 * Keeps a language server's copy of the open documents in step with the editor, with srv->docs
 * mapping a file URI to the last version sent. open gets the server through ensure and announces
 * the document as version 1, change raises the version and sends the whole text, and close drops
 * the entry and then tells the server. open and change hold docs_lock across numbering and
 * sending, so versions reach the pipe in rising order. change and close go through find, which
 * starts no server.
 */
#include "lsp/sync.hpp"

#include <nlohmann/json.hpp>

#include "lsp/registry.hpp"

namespace corvex::lsp {

namespace {

Json answer(const char* state, const Json& lang) {
    Json a = Json::object();
    a["state"] = state;
    a["lang"] = lang;
    return a;
}

std::string first_line(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    // The "\r" is dropped where a newline followed it: "denied\r\nmore" gives "denied", while a
    // text of "denied\r" alone keeps it.
    if (!line.empty() && line.back() == '\r' && line.size() < text.size()) line.pop_back();
    return text.empty() ? std::string("Corvex refused it") : line;
}

}  // namespace

// The didChange notification, written by hand: the whole document goes out
// on every edit, and building a JSON value of it would copy and rescan it.
std::string change_message(const std::string& uri, std::int64_t version, const std::string& text) {
    std::string out = R"({"jsonrpc":"2.0","method":"textDocument/didChange","params":{"textDocument":{"uri":)";
    append_json_string(out, uri);
    out += R"(,"version":)";
    out += std::to_string(version);
    out += R"(},"contentChanges":[{"text":)";
    append_json_string(out, text);
    out += "}]}}";
    return out;
}

Json open(const hostfs::At& place, const std::string& cwd, const std::string& path, const std::string& text,
          const Sink& sink) {
    auto served = server_for(path);
    if (!served) return answer("none", nullptr);
    const Json lang = served->label;
    auto got = ensure(place, cwd, served->kind, sink);
    if (!got) {
        const Admit& a = got.error();
        const std::string lead = "No language server for " + served->label;
        Json out;
        switch (a.kind) {
            case Admit::Kind::Refused:
                out = answer("refused", lang);
                out["note"] = lead + ": " + first_line(a.text);
                break;
            case Admit::Kind::NoClientCalls:
                out = answer("off", lang);
                out["note"] = lead + ": Corvex on this host has no client calls";
                break;
            // Unavailable lands here. Its text is empty, so the note carries the lead alone.
            default:
                out = answer("none", lang);
                out["note"] = lead;
                break;
        }
        return out;
    }
    const SrvRef& srv = *got;
    auto joined = below(srv->root, path);
    // The server may have been started by now and stays running; the answer has no note.
    if (!joined) return answer("none", lang);
    const std::string uri = uri_of(*joined);
    {
        std::lock_guard lock(srv->docs_lock);
        auto it = srv->docs.find(uri);
        if (it != srv->docs.end()) {
            // The protocol allows one didOpen per open document, so opening it again goes out as a
            // change: version 1 becomes 2, with the whole text.
            ++it->second;
            (void)srv->pipe->send(change_message(uri, it->second, text));
        } else {
            srv->docs[uri] = 1;
            Json doc = Json::object();
            doc["uri"] = uri;
            doc["languageId"] = served->language_id;
            doc["version"] = 1;
            doc["text"] = text;
            Json p = Json::object();
            p["textDocument"] = std::move(doc);
            (void)Srv::notify(*srv->pipe, "textDocument/didOpen", std::move(p));
        }
    }
    return answer("ready", lang);
}

void change(const hostfs::At& place, const std::string& cwd, const std::string& path, const std::string& text) {
    auto found = find(place, cwd, path);
    if (!found) return;
    std::lock_guard lock(found->srv->docs_lock);
    auto it = found->srv->docs.find(found->uri);
    if (it == found->srv->docs.end()) return;
    ++it->second;
    (void)found->srv->pipe->send(change_message(found->uri, it->second, text));
}

void close(const hostfs::At& place, const std::string& cwd, const std::string& path) {
    auto found = find(place, cwd, path);
    if (!found) return;
    bool was = false;
    {
        std::lock_guard lock(found->srv->docs_lock);
        // The erase tells whether the document was open: a second close, or one without an open,
        // sends nothing.
        was = found->srv->docs.erase(found->uri) > 0;
    }
    if (!was) return;
    Json p = Json::object();
    p["textDocument"] = {{"uri", found->uri}};
    (void)Srv::notify(*found->srv->pipe, "textDocument/didClose", std::move(p));
}

}  // namespace corvex::lsp
