/*
 * Checks the shape of two kinds of id byte by byte, without looking up whether such an id exists.
 */
#include "lib/session_ids.hpp"

namespace corvex::lib {

bool valid_session_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '-') return false;
    }
    return true;
}

bool valid_consent_id(std::string_view id) {
    // The length is settled first: 4 for the prefix plus 16.
    if (id.size() != 20 || !id.starts_with("cns_")) return false;
    for (char c : id.substr(4)) {
        if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
    }
    return true;
}

}  // namespace corvex::lib
