/*
 * Fills buffers with system randomness and spells it as hex; hex builds on fill, so a failed read
 * yields no digits.
 */
#include "base/secure_random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <climits>
#include <vector>

#include <openssl/rand.h>

namespace corvex::secure_random {

Status fill(std::span<unsigned char> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // RAND_bytes takes an int length, so a larger remainder fails instead of being cut by
            // the cast.
            if (errno == ENOSYS && out.size() - done <= INT_MAX &&
                RAND_bytes(out.data() + done, static_cast<int>(out.size() - done)) == 1) {
                return {};
            }
            return fail(Error::sys("The system's random source could not be read.", errno));
        }
        // getrandom may return fewer bytes than asked: after 256 of 1000, the next turn asks for
        // the other 744.
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::string> hex(std::size_t nbytes) {
    std::vector<unsigned char> bytes(nbytes);
    TRY_VOID(fill(bytes));
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(nbytes * 2);
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

}  // namespace corvex::secure_random
