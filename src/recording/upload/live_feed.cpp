/*
 * Hands recorded audio from the writer to a single upload reader through one State guarded by a
 * mutex. The writer pushes chunks and then sets an end or a failure once; the reader handed out by
 * take_reader drains the chunks first and only then reports that ending. Each change calls the
 * reader's waker under the lock. Dropping the reader marks it released, and every later push is
 * discarded.
 */
#include "recording/upload/live_feed.hpp"

#include <deque>
#include <mutex>
#include <utility>
#include <variant>

namespace recording::upload {

struct LiveFeed::State {
    std::mutex mutex;
    std::deque<AudioChunk> chunks;
    // Set once: the end or the failure that follows the chunks.
    std::variant<std::monostate, FeedEnded, FeedFailed> ending;
    std::function<void()> waker;
    bool reader_taken = false;
    bool reader_released = false;

    // Called with the lock held, so that set_waker can wait out a call under way.
    void wake() {
        // The waker runs under the mutex, which is why it must not call back into the feed: doing
        // so would try to lock the same mutex again.
        if (waker) waker();
    }
};

namespace {

class LiveFeedReader final : public AudioFeed {
public:
    explicit LiveFeedReader(std::shared_ptr<LiveFeed::State> state) : m_state(std::move(state)) {}

    ~LiveFeedReader() override {
        std::lock_guard lock(m_state->mutex);
        m_state->reader_released = true;
        // Clearing the waker under the lock means no push, end or fail can reach the reader once
        // it is gone.
        m_state->waker = nullptr;
        // The audio nobody will read goes now, not with the last copy of the writer's end.
        m_state->chunks.clear();
    }

    FeedRead read() override {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->chunks.empty()) {
            AudioChunk chunk = std::move(m_state->chunks.front());
            m_state->chunks.pop_front();
            return chunk;
        }
        if (auto* ended = std::get_if<FeedEnded>(&m_state->ending)) return *ended;
        if (auto* failed = std::get_if<FeedFailed>(&m_state->ending)) return *failed;
        return NothingYet{};
    }

    void set_waker(std::function<void()> waker) override {
        std::lock_guard lock(m_state->mutex);
        m_state->waker = std::move(waker);
    }

    std::optional<std::uint64_t> total_bytes() const override { return std::nullopt; }

private:
    std::shared_ptr<LiveFeed::State> m_state;
};

}  // namespace

LiveFeed::LiveFeed() : m_state(std::make_shared<State>()) {}

std::unique_ptr<AudioFeed> LiveFeed::take_reader() {
    std::lock_guard lock(m_state->mutex);
    // Only the first call gets the reader; every later call returns null.
    if (m_state->reader_taken) return nullptr;
    m_state->reader_taken = true;
    return std::make_unique<LiveFeedReader>(m_state);
}

void LiveFeed::push(AudioChunk chunk) {
    std::lock_guard lock(m_state->mutex);
    // Chunks that arrive after the ending or after the reader is gone are dropped, so the ending
    // always comes last.
    if (m_state->reader_released || !std::holds_alternative<std::monostate>(m_state->ending))
        return;
    m_state->chunks.push_back(std::move(chunk));
    m_state->wake();
}

void LiveFeed::end(std::uint64_t duration_seconds) {
    std::lock_guard lock(m_state->mutex);
    // Only the first of end or fail counts; any later call is ignored.
    if (!std::holds_alternative<std::monostate>(m_state->ending)) return;
    m_state->ending = FeedEnded{duration_seconds};
    m_state->wake();
}

void LiveFeed::fail(std::string text) {
    std::lock_guard lock(m_state->mutex);
    if (!std::holds_alternative<std::monostate>(m_state->ending)) return;
    m_state->ending = FeedFailed{std::move(text)};
    m_state->wake();
}

bool LiveFeed::reader_released() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->reader_released;
}

}  // namespace recording::upload
