/*
 * Calls the reset of each part in turn, so that a test does not start with state left by an
 * earlier test in its process.
 */
#include "companion/instance_testing.hpp"

#include "companion/bus_view.hpp"
#include "companion/events.hpp"
#include "companion/instance.hpp"
#include "companion/instance_channel.hpp"
#include "companion/instance_find.hpp"
#include "companion/instance_stats.hpp"

namespace corvex::instance::testing {

void reset() {
    detail::reset_runner();
    detail::reset_find();
    detail::reset_channel();
    detail::reset_stats();
    reset_live();
    bus_view::testing::reset();
}

}  // namespace corvex::instance::testing
