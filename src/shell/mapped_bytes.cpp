/*
 * Keeps bytes in an anonymous private mapping that grows by remapping. Each mapping has one owner:
 * moves and take() leave an empty Pages behind, so the destructor of the source unmaps nothing.
 * After take(), the receiver must call unmap.
 */
#include "shell/mapped_bytes.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <utility>

namespace corvex::mapped_bytes {

namespace {

std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// Whole pages for `need` bytes, doubling from `have` so that a growing buffer remaps a few times only.
std::size_t grown(std::size_t have, std::size_t need) {
    // With pages of 4096 bytes an empty buffer starts at 65536, and a need of 100000 doubles that
    // to 131072.
    std::size_t size = have ? have : page_size() * 16;
    while (size < need) size *= 2;
    return (size + page_size() - 1) / page_size() * page_size();
}

}  // namespace

void unmap(Pages pages) {
    if (pages.data) ::munmap(pages.data, pages.mapped);
}

Buffer::Buffer(Buffer&& other) noexcept : m_pages(std::exchange(other.m_pages, Pages{})) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
    if (this != &other) {
        unmap(m_pages);
        m_pages = std::exchange(other.m_pages, Pages{});
    }
    return *this;
}

Buffer::~Buffer() { unmap(m_pages); }

void Buffer::append(std::string_view bytes) {
    if (bytes.empty()) return;
    const std::size_t need = m_pages.size + bytes.size();
    // A sum that wrapped round would look small enough to fit and let the copy run past the
    // mapping.
    if (need < m_pages.size) throw std::bad_alloc();
    if (need > m_pages.mapped) {
        const std::size_t size = grown(m_pages.mapped, need);
        void* at = m_pages.data ? ::mremap(m_pages.data, m_pages.mapped, size, MREMAP_MAYMOVE)
                                : ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // Thrown before any field changes, so the buffer keeps its old mapping and contents.
        if (at == MAP_FAILED) throw std::bad_alloc();
        m_pages.data = static_cast<char*>(at);
        m_pages.mapped = size;
    }
    std::memcpy(m_pages.data + m_pages.size, bytes.data(), bytes.size());
    m_pages.size = need;
}

Pages Buffer::take() { return std::exchange(m_pages, Pages{}); }

}  // namespace corvex::mapped_bytes
