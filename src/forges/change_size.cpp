/*
 * Converts between forge data and change-size records: a measured Size becomes JSON, while a
 * unified diff or a GitHub file list becomes line counts. The functions do not call each other and
 * keep no state.
 */
#include "forges/change_size.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "forges/forge_read.hpp"

namespace corvex::change_size {

Json to_json(const Size& s) {
    Json o = Json::object();
    o["lines"] = s.lines;
    o["added"] = s.added;
    o["deleted"] = s.deleted;
    o["cap"] = s.cap;
    o["files"] = s.files;
    o["excluded_lines"] = s.excluded_lines;
    if (!s.excluded.empty()) o["excluded"] = s.excluded;
    if (!s.unmeasured.empty()) o["unmeasured"] = s.unmeasured;
    o["over"] = s.over;
    if (s.override_label) o["override_label"] = true;
    if (s.split) o["split"] = *s.split;
    return o;
}

std::pair<std::uint64_t, std::uint64_t> diff_lines(std::string_view diff) {
    std::uint64_t added = 0, deleted = 0;
    bool in_hunks = false;
    for (const std::string_view line : text::lines(diff)) {
        // Text lines inside a hunk start with "+", "-" or a space, so a leading "@@" marks a hunk
        // header. For the lines "--- a", "+++ b", "@@ -1 +1,2 @@", "-x", "+y", "+z" the result is
        // {2, 1}.
        if (line.starts_with("@@")) {
            in_hunks = true;
            continue;
        }
        if (!in_hunks) continue;
        if (line.starts_with('+')) ++added;
        else if (line.starts_with('-')) ++deleted;
    }
    return {added, deleted};
}

std::optional<std::vector<FileChange>> parse_github_files(const Json& files) {
    if (!files.is_array()) return std::nullopt;
    std::vector<FileChange> out;
    for (const Json& f : files) {
        const Json* path = forge_read::member(f, "path");
        if (!path || !path->is_string()) continue;
        // A count that cannot be read becomes 0, so the file still stays in the list.
        out.push_back({path->get<std::string>(), forge_read::count(f, "additions").value_or(0),
                       forge_read::count(f, "deletions").value_or(0), false, false});
    }
    return out;
}

}  // namespace corvex::change_size
