#include "shell/page_watch.hpp"

#include <algorithm>

namespace shell {

PageWatch::PageWatch(PageControls& controls, SteadyNow clock, PageWatchTimes times)
    : m_controls(controls), m_clock(std::move(clock)), m_times(times), m_last_tick(m_clock()) {}

void PageWatch::loading_started() {
    m_reload_due.reset();
    m_loading_since = m_clock();
}

void PageWatch::load_finished() {
    m_loaded = true;
}

void PageWatch::probe_answered() {
    m_probe_out = false;
    m_probe_clock = {};
}

void PageWatch::responsiveness_changed(Responsiveness responsiveness) {
    if (responsiveness == Responsiveness::Answering) {
        m_unanswering = false;
        m_unanswering_for = {};
    } else if (!m_unanswering) {
        m_unanswering = true;
        m_unanswering_for = {};
    }
}

void PageWatch::process_ended(ProcessEnd end) {
    m_loaded = false;
    m_unanswering = false;
    m_unanswering_for = {};
    m_probe_out = false;
    m_probe_clock = {};
    // A process that died while compositing may well die the same way again: a graphics
    // driver, or the memory that compositing takes. One the app ended was only stuck, and
    // the transparent window draws its ring rightly only when composited.
    if (end != ProcessEnd::EndedByApp) m_controls.draw_without_compositing();

    const SteadyTime now = m_clock();
    if (m_loading_since && now - *m_loading_since >= m_times.recovered_after) {
        m_deaths_in_a_row = 0;
    }
    ++m_deaths_in_a_row;
    // A first death is reloaded at once: the page is the app's only face.
    if (m_deaths_in_a_row == 1) {
        reload_now(now);
        return;
    }
    std::chrono::milliseconds delay = m_times.first_reload_delay;
    for (int death = 2; death < m_deaths_in_a_row && delay < m_times.longest_reload_delay;
         ++death) {
        delay *= 2;
    }
    m_reload_due = now + std::min(delay, m_times.longest_reload_delay);
}

void PageWatch::tick() {
    const SteadyTime now = m_clock();
    // A gap between ticks much longer than one tick means the event loop itself was held up,
    // and any answer the page sent in that time waited in it: that time is not the page's.
    const std::chrono::nanoseconds free_time =
        std::min<std::chrono::nanoseconds>(now - m_last_tick, 2 * m_times.tick_interval);
    m_last_tick = now;

    if (m_reload_due) {
        if (now >= *m_reload_due) {
            m_reload_due.reset();
            reload_now(now);
        }
        return;
    }
    if (m_unanswering) {
        m_unanswering_for += free_time;
        if (m_unanswering_for >= m_times.unanswered_limit) {
            give_up_on_page();
            return;
        }
    }
    if (!m_loaded) return;
    m_probe_clock += free_time;
    if (m_probe_out) {
        if (m_probe_clock >= m_times.unanswered_limit) give_up_on_page();
        return;
    }
    if (m_probe_clock >= m_times.probe_interval) {
        m_probe_out = true;
        m_probe_clock = {};
        m_controls.send_probe();
    }
}

void PageWatch::give_up_on_page() {
    // The page is reloaded from process_ended, which the end calls. Should the end not come,
    // the next tick asks again.
    m_controls.end_process();
}

void PageWatch::reload_now(SteadyTime now) {
    m_loading_since = now;
    m_controls.reload();
}

}  // namespace shell
