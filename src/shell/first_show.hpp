// Showing the main window exactly once, at the first of three moments: the
// front end asks for it with its ground colour (`window_ground`), 1.5 s after
// a page finished loading, or 5 s after the start-up ended. Until then the
// window stays hidden, so the person never sees an unpainted frame.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

#include "base/error.hpp"

namespace corvex::command {
class Registry;
}

namespace corvex::first_show {

struct Rgba {
    std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
    bool operator==(const Rgba&) const = default;
};

enum class Ground { Light, Dark };

// The front end's two ground colours; the dark one is also the window's
// colour from its creation on.
inline constexpr Rgba LIGHT_GROUND{236, 236, 233, 255};
inline constexpr Rgba DARK_GROUND{14, 14, 11, 255};
constexpr Rgba colour_of(Ground g) { return g == Ground::Light ? LIGHT_GROUND : DARK_GROUND; }

inline constexpr std::chrono::milliseconds AFTER_LOAD{1500};
inline constexpr std::chrono::milliseconds AFTER_SETUP{5000};

// The window operations this module needs; the shell implements them on its
// event loop, tests with a recording fake. Called on the event-loop thread.
class Window {
public:
    virtual ~Window() = default;
    // Paints the window's background; false when that failed.
    virtual bool set_window_ground(Rgba colour) = 0;
    // Paints the web view's background.
    virtual void set_view_ground(Rgba colour) = 0;
    // Shows the window; the error is the shell's text.
    [[nodiscard]] virtual Status show() = 0;
    // Runs `job` once after `delay` on the event loop, unless the window is
    // gone by then.
    virtual void run_later(std::chrono::milliseconds delay, std::function<void()> job) = 0;
};

class FirstShow;

// Held by the start-up until it returns (on success and on every error
// path); its end arms the 5 s fallback. Moving it hands the duty over.
class AtSetupEnd {
public:
    AtSetupEnd() = default;
    explicit AtSetupEnd(FirstShow* owner) : m_owner(owner) {}
    AtSetupEnd(AtSetupEnd&& other) noexcept : m_owner(std::exchange(other.m_owner, nullptr)) {}
    AtSetupEnd& operator=(AtSetupEnd&& other) noexcept;
    AtSetupEnd(const AtSetupEnd&) = delete;
    AtSetupEnd& operator=(const AtSetupEnd&) = delete;
    ~AtSetupEnd();

private:
    FirstShow* m_owner = nullptr;
};

// The one shown flag and the three ways to the first show. The window must
// outlive this object's timers (the shell owns both for the whole run).
class FirstShow {
public:
    explicit FirstShow(Window& window) : m_window(window) {}

    // The body of `window_ground`: paints window and view (the view only when
    // the window took the colour; failures are silent), then shows the window
    // unless it was shown already. Only a failing show is an error; the flag
    // stays set after it, so no later moment tries again.
    [[nodiscard]] Status window_ground(Ground ground);

    // A page finished loading: unless already shown, show 1.5 s from now.
    void after_load();

    // The guard whose end arms the show 5 s after start-up.
    AtSetupEnd at_setup_end() { return AtSetupEnd(this); }

    // The start-up failed: no moment shows the window from now on, so the
    // box that says why stands alone (its own loop runs the page's calls and
    // the timers, any of which would show the window behind it).
    void forgo() { m_shown.store(true); }

    bool shown() const { return m_shown.load(); }

private:
    friend class AtSetupEnd;
    void show_later(std::chrono::milliseconds delay);
    // True for exactly one caller per object.
    bool claim() { return !m_shown.exchange(true); }

    Window& m_window;
    std::atomic<bool> m_shown{false};
};

// Registers `window_ground`, which acts on the first show that `of` gives
// at each call: the window's, which the shell makes after its commands.
void register_command(command::Registry& registry, std::function<FirstShow&()> of);

}  // namespace corvex::first_show
