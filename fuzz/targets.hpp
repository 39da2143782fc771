// The fuzz targets built into the one fuzz program: a name and its entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace corvex_fuzz {

struct Target {
    const char* name;
    int (*run)(const std::uint8_t* data, std::size_t size);
};

extern const Target kTargets[];
extern const std::size_t kTargetCount;

}  // namespace corvex_fuzz
