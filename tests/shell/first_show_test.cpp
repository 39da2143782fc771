/*
 * Checks when a window is first shown and how its ground is painted, using a fake window that
 * counts shows, keeps the colours it is given and holds timer jobs until the test fires them. The
 * tests drive window_ground, after_load and the guard from at_setup_end in different orders and
 * then compare the counts. Show is asked for at most once whichever moment comes first, and timers
 * armed earlier must notice that when they run.
 */
#include "shell/first_show.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvex::first_show {
namespace {

using namespace std::chrono_literals;

// Records what the module asks of the window; timers run when the test says so.
class FakeWindow final : public Window {
public:
    bool set_window_ground(Rgba colour) override {
        // The colour is recorded even when it is refused; the returned flag is what decides
        // whether the view is painted as well.
        window_colours.push_back(colour);
        return window_takes_colour;
    }
    void set_view_ground(Rgba colour) override { view_colours.push_back(colour); }
    Status show() override {
        // Counted before the failure is returned, so shows is the number of attempts and a failed
        // one still leaves it at 1.
        ++shows;
        if (show_fails) return fail("no display");
        return {};
    }
    void run_later(std::chrono::milliseconds delay, std::function<void()> job) override {
        timers.push_back({delay, std::move(job)});
    }
    void fire_all() {
        // The list is moved out before the jobs run, so a job that calls run_later adds to a fresh
        // list and waits for the next fire_all instead of upsetting this loop.
        auto due = std::move(timers);
        timers.clear();
        for (auto& t : due) t.job();
    }

    struct Timer {
        std::chrono::milliseconds delay;
        std::function<void()> job;
    };
    std::vector<Rgba> window_colours, view_colours;
    std::vector<Timer> timers;
    int shows = 0;
    bool window_takes_colour = true;
    bool show_fails = false;
};

TEST(FirstShow, GroundFromTheFrontEndPaintsAndShowsOnceBeforeAnyFallback) {
    FakeWindow window;
    FirstShow first(window);
    {
        // The guard dies at the closing brace, and that is what arms the first fallback;
        // after_load then arms the second.
        auto guard = first.at_setup_end();
    }
    first.after_load();
    ASSERT_TRUE(first.window_ground(Ground::Light));
    EXPECT_EQ(window.shows, 1);
    ASSERT_EQ(window.window_colours.size(), 1u);
    EXPECT_EQ(window.window_colours[0], LIGHT_GROUND);
    EXPECT_EQ(window.view_colours, std::vector<Rgba>{LIGHT_GROUND});
    window.fire_all();  // both fallbacks find the window shown
    EXPECT_EQ(window.shows, 1);
}

// A start-up that failed shows its box alone: none of the three moments
// shows the window behind it, whichever comes while the box waits.
TEST(FirstShow, AFailedStartUpShowsTheWindowAtNoMoment) {
    FakeWindow window;
    FirstShow first(window);
    auto guard = first.at_setup_end();
    // Called while the guard is still alive, so the end of the start-up comes after the show was
    // given up. Painting the ground still succeeds below, although no show follows.
    first.forgo();
    { auto ended = std::move(guard); }
    first.after_load();
    ASSERT_TRUE(first.window_ground(Ground::Light));
    window.fire_all();
    EXPECT_EQ(window.shows, 0);
}

TEST(FirstShow, GroundAgainRepaintsWithoutShowingTwice) {
    FakeWindow window;
    FirstShow first(window);
    ASSERT_TRUE(first.window_ground(Ground::Light));
    ASSERT_TRUE(first.window_ground(Ground::Dark));
    EXPECT_EQ(window.shows, 1);
    EXPECT_EQ(window.window_colours.back(), DARK_GROUND);
    EXPECT_EQ(window.view_colours.back(), DARK_GROUND);
}

TEST(FirstShow, FinishedLoadShowsAfterOneAndAHalfSeconds) {
    FakeWindow window;
    FirstShow first(window);
    first.after_load();
    ASSERT_EQ(window.timers.size(), 1u);
    EXPECT_EQ(window.timers[0].delay, 1500ms);
    EXPECT_EQ(window.shows, 0);
    window.fire_all();
    EXPECT_EQ(window.shows, 1);
    EXPECT_TRUE(first.shown());
    first.after_load();  // a reload after the show arms nothing
    // fire_all emptied the list, so a timer found here could only come from the second load.
    EXPECT_TRUE(window.timers.empty());
}

TEST(FirstShow, EachLoadBeforeTheShowArmsOneMoreTimerButShowsOnce) {
    FakeWindow window;
    FirstShow first(window);
    first.after_load();
    first.after_load();
    // Both timers stay armed; the second to run finds the window shown and does nothing.
    EXPECT_EQ(window.timers.size(), 2u);
    window.fire_all();
    EXPECT_EQ(window.shows, 1);
}

TEST(FirstShow, EndOfStartUpArmsTheFiveSecondFallbackOnce) {
    FakeWindow window;
    FirstShow first(window);
    {
        auto guard = first.at_setup_end();
        EXPECT_TRUE(window.timers.empty());  // nothing while the start-up runs
        auto moved = std::move(guard);       // handing the guard over arms nothing either
        EXPECT_TRUE(window.timers.empty());
    }
    // Two guards die at the brace above, the moved-from one and its successor, yet one timer is
    // armed: a guard that was moved from must do nothing when it ends.
    ASSERT_EQ(window.timers.size(), 1u);
    EXPECT_EQ(window.timers[0].delay, 5000ms);
    window.fire_all();
    EXPECT_EQ(window.shows, 1);
}

TEST(FirstShow, FailingShowIsReportedAndNotTriedAgain) {
    FakeWindow window;
    window.show_fails = true;
    FirstShow first(window);
    auto result = first.window_ground(Ground::Dark);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "no display");
    first.after_load();
    // The failed attempt counts as the show, so neither the finished load nor a timer leads to a
    // second one.
    window.fire_all();
    EXPECT_EQ(window.shows, 1);
    EXPECT_TRUE(first.window_ground(Ground::Dark));  // shown flag set: success, no new try
    EXPECT_EQ(window.shows, 1);
}

TEST(FirstShow, ViewIsPaintedOnlyWhenTheWindowTookTheColour) {
    FakeWindow window;
    window.window_takes_colour = false;
    FirstShow first(window);
    // A refused colour is not an error: the call succeeds and the window is still shown.
    ASSERT_TRUE(first.window_ground(Ground::Light));
    EXPECT_TRUE(window.view_colours.empty());
    EXPECT_EQ(window.shows, 1);
}

}  // namespace
}  // namespace corvex::first_show
