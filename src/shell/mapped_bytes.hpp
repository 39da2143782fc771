// A byte buffer in pages of its own, outside malloc's arenas.
//
// A terminal flood passes megabytes a batch through the window, built on the
// terminals' reader threads. In malloc's arenas those buffers raise glibc's
// mmap and trim thresholds and leave the reader threads' arenas holding their
// pages after the flood (malloc_trim gives back only the main arena's top).
// Mapped pages go back to the system the moment the buffer is released.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvex::mapped_bytes {

// The pages of a released buffer: `size` bytes at `data` in a mapping of `mapped` bytes.
struct Pages {
    char* data = nullptr;
    std::size_t size = 0;
    std::size_t mapped = 0;
};

// Unmaps pages taken from a buffer (nothing for none).
void unmap(Pages pages);

class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;
    ~Buffer();

    // Grows in place where the system can (mremap), else moves without a
    // copy; throws std::bad_alloc when the system gives no more pages.
    void append(std::string_view bytes);

    std::string_view view() const { return {m_pages.data, m_pages.size}; }
    std::size_t size() const { return m_pages.size; }
    bool empty() const { return m_pages.size == 0; }
    // What is mapped: whole pages, at least size().
    std::size_t capacity() const { return m_pages.mapped; }

    // Hands the pages over (their owner unmaps them) and leaves the buffer empty, with nothing mapped.
    Pages take();

private:
    Pages m_pages{};
};

}  // namespace corvex::mapped_bytes
