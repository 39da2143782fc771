/*
 * Exercises the path of a skill from its folder to the list: reading front matter, listing a
 * skills folder, and copying a new skill into place. The fixture makes source folders outside the
 * skills folder and sends them through add_skill, so a test can compare source, copy and error
 * text. Refused copies are also checked for what they leave on disk, since a half-made copy must
 * not stay behind. The size limits are tested at their exact edge and one step beyond it.
 */
#include "plugins/skills.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "plugins/servers.hpp"
#include "plugins_fixture.hpp"

namespace corvex::plugins {
namespace {

using test::write_file;

class PluginSkills : public testing_support::PluginsTest {
protected:
    // The name becomes the folder's name, which is also the name the skill is added under. Calling
    // it twice with one name rewrites SKILL.md in the same folder.
    fs::path source(const std::string& name, const std::string& skill = "---\nname: s\n---\n") {
        fs::path p = root() / "src" / name;
        write_file(p / "SKILL.md", skill);
        return p;
    }
    Result<Json> add(const fs::path& src, const char* agent = "claude", const char* scope = "user") {
        return add_skill(paths(), project(), agent, scope, src.string());
    }
    // Looks for entries with ".adding-" in their name, the mark of a copy still in progress. A
    // skills folder that was never made counts as having none.
    bool leftovers(const fs::path& skills) {
        if (!fs::exists(skills)) return false;
        for (const auto& e : fs::directory_iterator(skills)) {
            if (e.path().filename().string().find(".adding-") != std::string::npos) return true;
        }
        return false;
    }
};

TEST_F(PluginSkills, FrontMatterValues) {
    // "names" must not match as "name", and the indented line is no top-level key, so the third
    // line wins despite the space before its colon. The folded description joins "one" and "two"
    // across the blank line and ends at "next", which is not indented.
    std::vector<std::string_view> lines = {"names: no", "  name: indented", "name : \"Quoted\"", "description: >",
                                           "  one", "", "\ttwo", "next: x"};
    EXPECT_EQ(*front_matter(lines, "name"), "Quoted");
    EXPECT_EQ(*front_matter(lines, "description"), "one two");
    // An empty quoted value counts as no value, and so does a block whose next line is not
    // indented.
    EXPECT_FALSE(front_matter({"name: \"\""}, "name"));
    EXPECT_FALSE(front_matter({"name: |", "x"}, "name"));
}

TEST_F(PluginSkills, ListingFindsSkillsAndGroups) {
    const fs::path skills = paths().claude_dir / "skills";
    // One character over the limit of 280, while the description of "open" below has exactly 280.
    write_file(skills / "tools" / "pdf" / "SKILL.md", "---\nname: PDF\ndescription: " + std::string(281, 'd') + "\n---\n");
    write_file(skills / "tools" / "csv" / "SKILL.md", "no front matter");
    // Two levels below the group folder "tools", which is one level too deep to be found.
    write_file(skills / "tools" / "deep" / "x" / "SKILL.md", "---\nname: deep\n");
    write_file(skills / "open" / "SKILL.md", "---\nname: open\ndescription: " + std::string(280, 'e'));
    // The byte-order mark stands before the dashes, so the front matter is not recognised and the
    // folder name "bom" is listed instead of "x".
    write_file(skills / "bom" / "SKILL.md", "\xEF\xBB\xBF---\nname: x\n---\n");
    Json out = Json::array();
    skills_in(skills, "claude", "user", nullptr, out);
    std::vector<std::string> names;
    for (const Json& s : out) names.push_back(s["name"]);
    // The order is that of the folders, with csv before pdf inside the group; plain byte order of
    // the shown names would put "PDF" first. "open" is read although its front matter is never
    // closed.
    EXPECT_EQ(names, (std::vector<std::string>{"bom", "open", "csv", "PDF"}));
    EXPECT_EQ(out[1]["description"].get<std::string>().size(), 280u);
    const std::string cut = out[3]["description"];
    // 279 letters plus the ellipsis make 280 characters again.
    EXPECT_EQ(cut, std::string(279, 'd') + "\u2026");
    EXPECT_EQ(out[3]["path"], "~/.claude/skills/tools/pdf");
    EXPECT_TRUE(out[3]["plugin"].is_null());
}

TEST_F(PluginSkills, AddingCopiesIntoPlaceOnce) {
    const fs::path src = source("pdf");
    write_file(src / "lib" / "a.txt", "a");
    ::chmod((src / "lib" / "a.txt").c_str(), 04755);
    auto added = add(src);
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_EQ(*added, (Json{{"name", "pdf"}, {"path", "~/.claude/skills/pdf"}}));
    const fs::path copied = paths().claude_dir / "skills" / "pdf" / "lib" / "a.txt";
    EXPECT_EQ(test::read_file(copied), "a");
    // The source file was given mode 04755. The copy keeps the ordinary permission bits but not
    // the set-user-ID bit.
    EXPECT_EQ(test::mode_of(copied), 0755u);
    // A second add is refused rather than written over the skill already there.
    EXPECT_EQ(add(src).error().message, "~/.claude/skills already has a skill named pdf.");
    ASSERT_TRUE(add(src, "codex", "project"));
    EXPECT_TRUE(fs::exists(project() / ".agents" / "skills" / "pdf" / "SKILL.md"));
    EXPECT_EQ(add(src, "cursor", "user").error().message, "Skills are added for Claude Code or Codex.");
    EXPECT_EQ(add_skill(paths(), std::nullopt, "claude", "project", src.string()).error().message,
              "Open a project to add a skill to it.");
    EXPECT_EQ(add_skill(paths(), project(), "claude", "user", "rel").error().message, "Pick a folder.");
    // A dot is allowed inside a name but not in front, and 65 characters are one too many; the 64
    // below still pass.
    for (const std::string& bad : std::vector<std::string>{".hidden", "has space", std::string(65, 'a')}) {
        EXPECT_EQ(add(source(bad)).error().message, bad + ": a skill folder's name has letters, digits, _ - and . only.");
    }
    EXPECT_TRUE(add(source(std::string(64, 'a'))));
    fs::create_directories(root() / "src" / "empty");
    EXPECT_EQ(add(root() / "src" / "empty").error().message,
              tilde(root() / "src" / "empty") + " has no SKILL.md: a skill is a folder with a SKILL.md that says what it is for.");
}

TEST_F(PluginSkills, LinksAndSpecialFilesAreRefused) {
    const fs::path skills = paths().claude_dir / "skills";
    const fs::path linked = source("linked");
    fs::create_directories(linked / "sub");
    fs::create_symlink("/etc/passwd", linked / "sub" / "pw");
    // The path in the message is relative to the skill's folder, so the user can find the entry.
    EXPECT_EQ(add(linked).error().message, "sub/pw is a link; a skill is copied only with plain files and folders.");
    EXPECT_FALSE(leftovers(skills));
    const fs::path piped = source("piped");
    // Opening a FIFO for reading normally blocks until a writer comes, so the copy has to refuse
    // it by its type. The message is the same as for a link.
    ASSERT_EQ(::mkfifo((piped / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(add(piped).error().message, "fifo is a link; a skill is copied only with plain files and folders.");
    EXPECT_FALSE(leftovers(skills));
    EXPECT_FALSE(fs::exists(skills / "piped"));
    const fs::path md_link = root() / "src" / "mdlink";
    fs::create_directories(md_link);
    // A SKILL.md that is itself a link counts as missing, even though its target may be readable.
    fs::create_symlink("/etc/hostname", md_link / "SKILL.md");
    EXPECT_NE(add(md_link).error().message.find("has no SKILL.md"), std::string::npos);
}

TEST_F(PluginSkills, TheCopyIsBounded) {
    const fs::path skills = paths().claude_dir / "skills";
    const std::string limit = "The folder holds more than 2000 files or 50 MB; a skill is smaller.";
    const fs::path many = source("many");
    for (int i = 0; i < 1998; ++i) write_file(many / "d" / std::to_string(i), "");
    // SKILL.md, d and 1998 files: exactly 2000 entries.
    ASSERT_TRUE(add(many)) << "2000 entries";
    write_file(many / "d" / "one-more", "");
    // The name "many" is taken by the copy that just succeeded. Under a new name the refusal can
    // only come from the count, now 2001 entries.
    fs::rename(many, root() / "src" / "many2");
    EXPECT_EQ(add(root() / "src" / "many2").error().message, limit);
    EXPECT_FALSE(leftovers(skills));

    const fs::path big = source("big", "");
    write_file(big / "blob", "");
    // Growing the file by its size alone gives 50 * 1024 * 1024 bytes without writing them.
    // SKILL.md is empty here, so the total is exactly the limit.
    fs::resize_file(big / "blob", 52428800);
    ASSERT_TRUE(add(big)) << "50 MiB";
    // The single byte in this SKILL.md takes the total to 52428801, one over.
    const fs::path bigger = source("bigger", "x");
    write_file(bigger / "blob", "");
    fs::resize_file(bigger / "blob", 52428800);
    EXPECT_EQ(add(bigger).error().message, limit);
    EXPECT_FALSE(leftovers(skills));
}

}  // namespace
}  // namespace corvex::plugins
