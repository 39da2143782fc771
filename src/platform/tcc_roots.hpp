// Protected folders of the person's home: listed when a folder is browsed,
// but never looked into unless the person browses inside them (the Desktop,
// Documents and Downloads folders, the cloud-storage folders under Library,
// and each child of a second folder given by the caller).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvex {

class TccRoots {
public:
    // Each form list holds the folder as given and, when it resolves to
    // something with other components, its canonical form. Without a home
    // the home list is empty.
    static TccRoots make(const std::optional<std::filesystem::path>& home, const std::filesystem::path& second);

    // True when `path` (normalised lexically, links not resolved) lies in a
    // protected folder and `base`, the folder being listed, does not lie in
    // that same protected folder.
    bool keep_out(const std::filesystem::path& base, const std::filesystem::path& path) const;
    // `keep_out` for where the link at `link` points (a relative target taken
    // from the link's folder); false when the link cannot be read.
    bool keep_out_link(const std::filesystem::path& base, const std::filesystem::path& link) const;

    const std::vector<std::filesystem::path>& home_forms() const { return m_home; }
    const std::vector<std::filesystem::path>& second_forms() const { return m_second; }

private:
    std::vector<std::filesystem::path> m_home;
    std::vector<std::filesystem::path> m_second;
};

// One entry of a folder listing as the front end shows it.
struct ListedEntry {
    std::string name;
    bool repo = false;
    bool operator==(const ListedEntry&) const = default;
};

// The listing's filter for one entry of `base` (given in its canonical form):
// hidden entries and ".app" bundles are not listed; folders (and links to
// folders) are, and are probed for a ".git" unless kept out. Without roots
// nothing is kept out.
std::optional<ListedEntry> list_entry(const TccRoots* roots, const std::filesystem::path& base,
                                      const std::filesystem::path& entry);

// The path built from its components: "." dropped, each ".." removing the
// component before it (never the root); no file system access.
std::filesystem::path lexical_normal(const std::filesystem::path& path);

}  // namespace corvex
