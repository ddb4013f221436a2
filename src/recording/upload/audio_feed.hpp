#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "recording/recording_types.hpp"

namespace recording::upload {

// The feed has nothing more for now; its waker is called once it has.
struct NothingYet {};

// The recording's audio has all been read: the recording lasted `duration_seconds`.
struct FeedEnded {
    std::uint64_t duration_seconds = 0;
};

// The rest of the audio cannot be had (a damaged journal, say). The upload ends without its
// end message, so the service keeps nothing that lacks its end.
struct FeedFailed {
    std::string text;
};

using FeedRead = std::variant<AudioChunk, NothingYet, FeedEnded, FeedFailed>;

// Where an upload session takes a recording's audio from, chunk by chunk in order: the live
// recording as it is made, or a kept recording read back. The session is its one reader and
// reads on its own thread; it never waits in read() but sleeps until the waker calls.
class AudioFeed {
public:
    virtual ~AudioFeed() = default;

    // The next chunk, nothing yet, or the end; never waits. Once the feed has ended or
    // failed it keeps answering so.
    virtual FeedRead read() = 0;

    // `waker` is called, from any thread, whenever read() may have more than it last gave;
    // it must return at once and must not call into the feed. A later call replaces it; once
    // set_waker returns, the waker it replaced is no longer running nor called again.
    virtual void set_waker(std::function<void()> waker) = 0;

    // The whole recording's audio in bytes where it is known before it is read (a kept
    // recording), for the upload's progress; none for a recording still being made.
    virtual std::optional<std::uint64_t> total_bytes() const = 0;
};

}  // namespace recording::upload
