// Tests of the desktop session for setting up the web view on Linux.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace corvex::linux_webkit {

// True exactly when `value`, trimmed of white space, is "1" (the form of the
// graphics driver's render-offload switch).
bool prime_offload(std::optional<std::string_view> value);

// True when `display` is present and not empty, or when `session_type` is
// "wayland" in any ASCII case.
bool wayland_session(std::optional<std::string_view> display, std::optional<std::string_view> session_type);

// Whether the web process should paint on the CPU rather than through GL:
// when the person has not chosen (`cpu_rendering`, WebKit's own switch, is
// unset) and GL here would be the driver's software rasterizer, because it
// is asked for (`always_software` is "1", "true", "y" or "yes", trimmed, in
// any case) or there is no GPU render node to use (`render_node` false).
// Painting through a software rasterizer is slower than painting on the CPU,
// and has held the page up for a second.
bool paint_on_cpu(std::optional<std::string_view> cpu_rendering, std::optional<std::string_view> always_software,
                  bool render_node);

// Whether `dri` (/dev/dri) holds a GPU render node ("renderD<N>") this
// process may open for reading and writing.
bool has_render_node(const std::filesystem::path& dri);

// Sets WebKit's switch for painting on the CPU where `paint_on_cpu` says so,
// from this process's environment and /dev/dri. Call before any thread
// starts: web processes take the environment, and setenv is not thread-safe.
void choose_painting();

// The memory the page's script engine should size its collector for, when it
// is to be told one: `cap` where the machine has more (`physical` bytes) and
// the person has not set the engine's own variable (`forced`). The engine
// lets garbage pile up for longer the more memory the machine has: a 64 MiB
// flood of terminal output grew the web process by about 250 MiB sized for
// this machine's 23 GiB, and by about 105 MiB sized for 8 GiB, at the same
// speed.
std::optional<unsigned long long> page_heap_ram(std::optional<std::string_view> forced, unsigned long long physical,
                                                unsigned long long cap = 8ULL << 30);

// Sets the engine's variable (JSC_forceRAMSize) where `page_heap_ram` says so,
// from this process's environment and the machine's memory. Call before any
// thread starts, as `choose_painting`.
void size_page_heap();

}  // namespace corvex::linux_webkit
