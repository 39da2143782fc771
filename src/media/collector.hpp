// The files a transcript window brings into the chat: images, drawings and
// PDFs the agent read in the session's folder, files its write and edit calls
// produced, files its tool results name, and files the person attached. The
// transcript reader feeds one collector per read, in transcript order, and
// takes the list at the end; attached and written files are noted for the
// session on the way.
//
// A collector belongs to the one thread that reads the window.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace corvex::media {

// One file the chat may show; its JSON is {"path", "at", "via"} in that order.
struct MediaRef {
    std::string path;
    std::uint64_t at = 0;  // index of the chat item it belongs to
    std::string via;       // "read", "written", "result" or "attached"
    bool operator==(const MediaRef&) const = default;
};

Json to_json(const MediaRef& ref);

class Collector {
public:
    // `session`: the key files are noted under; `folder`: the session's folder.
    Collector(std::string session, std::string folder);

    // One tool call: `effect` is "written", "edited", "published" or none;
    // `paths` are absolute; `at` the call's chat item.
    void tool(const std::optional<std::string>& id, const std::optional<std::string>& effect,
              std::string_view name, const std::vector<std::string>& paths, std::uint64_t at);
    // One "tool_result" block; `at` the index of the last chat item.
    void result(const Json& block, std::uint64_t at);
    // The person's text of one message; `at` its chat item.
    void user(std::string_view text, std::uint64_t at);
    // The references without those below `dropped`, the others' `at`
    // lowered by it.
    std::vector<MediaRef> finish(std::uint64_t dropped);

private:
    void add(std::string path, std::string_view via, std::uint64_t at);

    std::vector<MediaRef> m_refs;
    std::string m_session;
    std::string m_folder;
    std::map<std::string, std::vector<std::string>> m_pending_writes;
};

// The words of a result text that can name a file, in order: the text split
// at white space and the punctuation that frames paths in prose, each word
// without trailing ".", ":", "!" and "?", and only those holding a slash or a
// backslash kept (every path form a result may name has one). Views of `text`.
std::vector<std::string_view> path_words(std::string_view text);

// Whether `path` lies inside `folder` by text: a leading "\\?\" dropped from
// both, the folder's trailing "/" and "\" removed, the path longer and
// beginning with it followed by "/" or "\".
bool inside(std::string_view folder, std::string_view path);

}  // namespace corvex::media
