#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace shell {

using SteadyTime = std::chrono::steady_clock::time_point;
// Injectable so that tests can move time by hand.
using SteadyNow = std::function<SteadyTime()>;

// What the page watch does to the page; the web view's backend carries it out.
class PageControls {
public:
    virtual ~PageControls() = default;
    // Asks the page a trivial question. The answer, or the failure to get one, comes back to
    // PageWatch::probe_answered.
    virtual void send_probe() = 0;
    // Ends the page's process; the end comes back to PageWatch::process_ended.
    virtual void end_process() = 0;
    // Loads the page again, in a new process.
    virtual void reload() = 0;
    // From the next process on, the page is drawn without compositing.
    virtual void draw_without_compositing() = 0;
};

// Why the page's process ended.
enum class ProcessEnd { Crashed, ExceededMemory, EndedByApp };

// Whether the engine sees the page's process answer its input.
enum class Responsiveness { Answering, Unanswering };

struct PageWatchTimes {
    // How often tick() is to be called.
    std::chrono::milliseconds tick_interval{1000};
    // How often a loaded page is asked a question.
    std::chrono::milliseconds probe_interval{5000};
    // How long a page may leave a question, or the engine's input, unanswered before its
    // process is ended: longer than any pause the page itself makes, short enough that a
    // stuck page does not pass for a dead application.
    std::chrono::milliseconds unanswered_limit{10000};
    // The wait before the reload after a second death in a row; each further death doubles
    // it, up to the longest.
    std::chrono::milliseconds first_reload_delay{1000};
    std::chrono::milliseconds longest_reload_delay{30000};
    // A page that stayed up this long since its load has recovered: its next death is a
    // first one again. As long as the longest wait, so a page that keeps dying is reloaded
    // at most about this often.
    std::chrono::milliseconds recovered_after{30000};
};

// Keeps one page alive. Its process may end (a crash, the out-of-memory killer) or stop
// answering (a script in an endless loop, a stopped process): the page is then loaded again
// in a new process. The page's own answers cannot be trusted to arrive on time when the event
// loop itself was held up, so only the time in which ticks came as they should counts
// against the page. Event-loop thread only.
class PageWatch {
public:
    PageWatch(PageControls& controls, SteadyNow clock, PageWatchTimes times = {});

    PageWatch(const PageWatch&) = delete;
    PageWatch& operator=(const PageWatch&) = delete;

    // The page starts loading, from the caller's first load.
    void loading_started();
    // The page has finished loading: from now on it is asked questions. A page still
    // starting up is slow, not stuck.
    void load_finished();
    void probe_answered();
    void responsiveness_changed(Responsiveness responsiveness);
    // Every end of the page's process comes here, the one end_process() asked for included.
    void process_ended(ProcessEnd end);
    // Called every tick_interval, after whatever answers wait in the event loop.
    void tick();

private:
    void give_up_on_page();
    void reload_now(SteadyTime now);

    PageControls& m_controls;
    SteadyNow m_clock;
    PageWatchTimes m_times;
    SteadyTime m_last_tick;
    bool m_loaded = false;
    bool m_unanswering = false;
    std::chrono::nanoseconds m_unanswering_for{0};
    bool m_probe_out = false;
    // Loop time since the last probe was sent or answered, or since it has been out.
    std::chrono::nanoseconds m_probe_clock{0};
    std::optional<SteadyTime> m_loading_since;
    int m_deaths_in_a_row = 0;
    std::optional<SteadyTime> m_reload_due;
};

}  // namespace shell
