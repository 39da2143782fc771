// Floors that benchmarks print beside what they measure, from the same run:
// the same bytes parsed by simdjson line by line, and read through a pipe.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "platform/process.hpp"

namespace corvex::bench_floor {

// The whole file in one read (not byte by byte, which would be no floor).
inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string out(std::filesystem::file_size(path), '\0');
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

// Parses every line of `bytes` as one JSON document; answers how many parsed.
inline std::size_t simdjson_lines(std::string_view bytes) {
    static simdjson::dom::parser parser;
    std::size_t parsed = 0;
    while (!bytes.empty()) {
        const std::size_t nl = bytes.find('\n');
        const std::string_view line = bytes.substr(0, nl);
        simdjson::dom::element doc;
        if (!line.empty() && parser.parse(line.data(), line.size()).get(doc) == simdjson::SUCCESS) ++parsed;
        if (nl == std::string_view::npos) break;
        bytes.remove_prefix(nl + 1);
    }
    return parsed;
}

// `cat` of the file through a pipe, read in 8 KiB pieces and dropped.
inline void cat_through_pipe(const std::filesystem::path& file) {
    process::Command c("cat", {file.string()});
    c.out = process::Stdio::pipe();
    auto child = process::Child::start(std::move(c));
    if (!child) std::abort();
    char buf[8192];
    while (::read(child->stdout_fd().get(), buf, sizeof buf) > 0) {
    }
    (void)child->wait();
}

}  // namespace corvex::bench_floor
