#include "companion/instance_testing.hpp"

namespace corvex::instance::testing {

void reset() {
    detail::reset_runner();
    detail::reset_find();
    detail::reset_channel();
    detail::reset_stats();
}

}  // namespace corvex::instance::testing
