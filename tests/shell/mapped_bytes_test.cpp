/*
 * Checks a byte buffer that grows in mapped pages: content survives growth, take hands the pages
 * to the caller until unmap, and moves pass on the same pages without copying. Patterned pieces
 * make lost bytes visible, and the kernel is asked whether a range is still mapped.
 */
#include "shell/mapped_bytes.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvex::mapped_bytes {
namespace {

// Bytes that differ from piece to piece and within one, so a lost or moved piece shows.
std::string piece(std::size_t n, std::size_t seed) {
    std::string out(n, '\0');
    // 131 is odd, so the pattern repeats only after 256 bytes, and the seed shifts its start: seed
    // 1 begins 7, 138, 13.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed * 7) & 0xFF);
    return out;
}

bool mapped(const void* at, std::size_t size) {
    // mincore writes one byte for each page; the extra one covers a last page that is only partly
    // used.
    std::vector<unsigned char> in(size / static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + 1);
    // mincore reports ENOMEM for a range that holds unmapped memory, so any other failure still
    // counts as mapped. The address must lie on a page boundary.
    return ::mincore(const_cast<void*>(at), size, in.data()) == 0 || errno != ENOMEM;
}

TEST(MappedBytes, KeepsEveryByteInOrderAcrossGrowth) {
    // Sizes that cross the first mapping, pages and many doublings.
    const std::size_t sizes[] = {1, 0, 4095, 4096, 65536, 3, 1 << 20, 123457, 5 << 20};
    Buffer buffer;
    std::string expected;
    std::size_t seed = 0;
    for (std::size_t n : sizes) {
        const std::string p = piece(n, ++seed);
        buffer.append(p);
        expected += p;
        ASSERT_EQ(buffer.size(), expected.size());
        ASSERT_GE(buffer.capacity(), buffer.size());
        ASSERT_EQ(buffer.capacity() % static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), 0u);
    }
    // Compared inside EXPECT_TRUE so that a mismatch does not print over six million bytes.
    EXPECT_TRUE(buffer.view() == expected);
}

TEST(MappedBytes, TakenPagesStayUntilUnmappedThenGoBack) {
    Buffer buffer;
    const std::string p = piece(3 << 20, 1);
    buffer.append(p);
    Pages pages = buffer.take();
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(buffer.capacity(), 0u);
    ASSERT_EQ(pages.size, p.size());
    EXPECT_EQ(std::string_view(pages.data, pages.size), p);
    ASSERT_TRUE(mapped(pages.data, pages.mapped));
    unmap(pages);
    // The struct still holds the old address after unmap; it may be asked about but no longer
    // read.
    EXPECT_FALSE(mapped(pages.data, pages.mapped));

    // The buffer starts again from nothing.
    buffer.append("again");
    EXPECT_EQ(buffer.view(), "again");
}

TEST(MappedBytes, MovesHandOverThePages) {
    Buffer a;
    a.append(piece(70000, 2));
    const char* at = a.view().data();
    Buffer b(std::move(a));
    EXPECT_TRUE(a.empty());
    // The same address as before the move shows that the bytes were not copied.
    EXPECT_EQ(b.view().data(), at);
    Buffer c;
    c.append("old");
    c = std::move(b);
    EXPECT_EQ(c.view(), piece(70000, 2));
    EXPECT_TRUE(b.empty());
}

}  // namespace
}  // namespace corvex::mapped_bytes
