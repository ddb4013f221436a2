#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "recording/recording_types.hpp"
#include "recording/upload/audio_feed.hpp"

namespace recording::upload {

// The feed of a recording being made. The journal thread pushes each chunk once it has
// journaled it and ends the feed with the recording's duration; the live upload session
// reads it and is woken by every push. Thread-safe; copies share one feed.
//
// It keeps every chunk pushed and not yet read, without a bound on their number: that
// memory grows only while the session is behind. The live session moves what it reads into
// its connection's queue at once (where audio waits out an outage, in order), and before the
// service is ready it holds the audio for after the ready; so only a session stuck between
// two reads leaves chunks here. Once the session has released its reader, pushes are
// dropped at once and cost nothing more.
class LiveFeed {
public:
    LiveFeed();

    // The session's end of the feed; there is one, and a second call gives none.
    std::unique_ptr<AudioFeed> take_reader();

    // Adds a chunk behind the others. Ignored after end() or fail().
    void push(AudioChunk chunk);
    // No more audio: the recording lasted `duration_seconds`. Only the first end or failure
    // counts.
    void end(std::uint64_t duration_seconds);
    // The recording's audio cannot go on (the reader gets the text after the chunks before).
    void fail(std::string text);

    // Whether the reader has been released: the session has ended.
    bool reader_released() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

}  // namespace recording::upload
