// The tree writer's reader of index files: whatever the bytes, nothing
// crashes, nothing outside its store is touched, and a tree it gives is a
// tree id.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/fd_io.hpp"
#include "base/unique_fd.hpp"
#include "check.hpp"
#include "review/tree_write.hpp"

namespace {

namespace fs = std::filesystem;

// One scratch folder per run: the index goes in it, and the object store
// named is a folder that does not exist, so that nothing can be written.
struct Scratch {
    fs::path dir;
    Scratch() {
        std::string tmpl = (fs::temp_directory_path() / "corvex-fuzz-index-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

const fs::path& scratch() {
    static const Scratch made;
    return made.dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path index = scratch() / "index";
    {
        corvex::UniqueFd fd(::open(index.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        FUZZ_CHECK(fd.valid());
        FUZZ_CHECK(corvex::fd_io::write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(data), size))
                       .has_value());
    }
    const auto tree = corvex::review::tree_write::write_trees(index, scratch() / "none" / "objects");
    if (tree) {
        FUZZ_CHECK(tree->size() == 40);
        for (const char c : *tree) FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    }
    FUZZ_CHECK(!fs::exists(scratch() / "none"));
    return 0;
}
