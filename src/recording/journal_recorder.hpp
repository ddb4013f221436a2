#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "recording/channel.hpp"
#include "recording/journal/journal_format.hpp"
#include "recording/journal/journal_key.hpp"
#include "recording/kept/key_slot.hpp"
#include "recording/recording_types.hpp"
#include "support/result.hpp"

namespace recording {

// One recording's journal as the journal thread writes it. The real one seals records into
// the recordings folder; tests put a fake in its place.
class RecordingJournal {
public:
    virtual ~RecordingJournal() = default;
    virtual support::Status append_audio(std::span<const std::uint8_t> pcm) = 0;
    virtual support::Status flush_to_disk() = 0;
    // Appends the End record, flushes and closes: the recording is kept.
    virtual support::Status keep(const journal::EndInfo& end) = 0;
    // Closes and deletes the file: the service has confirmed the recording.
    virtual support::Status discard() = 0;
};

// Creates the journal (its file and Start record) once the key is known.
using JournalOpener = std::function<support::Result<std::unique_ptr<RecordingJournal>>(
    const journal::MasterKey& key)>;

// Where the journal thread hands each chunk on: the live upload's feed.
class LiveOutlet {
public:
    virtual ~LiveOutlet() = default;
    virtual void push(AudioChunk chunk) = 0;
    // No more audio: the recording lasted `duration_seconds`.
    virtual void end(std::uint64_t duration_seconds) = 0;
};

// How a recording's journal was left.
enum class JournalLeft { Kept, Deleted, NotWritten };

// What the journal thread reaches outside itself. Both notices run on the journal thread and
// must only hand the news on (to the event loop).
struct JournalRecorderParams {
    Receiver<AudioChunk> audio_receiver;
    std::shared_ptr<const kept::KeySlot> key;
    JournalOpener open_journal;
    std::shared_ptr<LiveOutlet> live;
    // A journal that cannot be written (its text), or written again (nothing): on changes only.
    std::function<void(std::optional<std::string> failure)> on_journal_state;
    // Once the journal is left as the finish asked, or kept because the recording was dropped.
    std::function<void(JournalLeft left)> on_finished;
    // The longest time appended audio stays unflushed to disk.
    std::chrono::milliseconds flush_interval{2000};
};

// The journal thread of one recording: takes every chunk the capture side made from
// `audio_receiver`, appends it to the journal (keeping it in memory while the key is not yet
// known) and hands it to the live upload. A journal that cannot be written never holds up
// the audio's way to the live upload. When the capture side has closed the channel, it ends
// the live feed with the recording's duration and waits for finish().
class JournalRecorder {
public:
    // Starts the thread; a thread that cannot be created ends the process.
    explicit JournalRecorder(JournalRecorderParams params);
    JournalRecorder(const JournalRecorder&) = delete;
    JournalRecorder& operator=(const JournalRecorder&) = delete;
    // Never waits: a recorder dropped without finish() keeps its journal (without an End
    // record) and its thread ends by itself.
    ~JournalRecorder();

    // Thread-safe. The duration the live feed ends with; set before the capture side's channel
    // closes, so the thread finds it when it drains the last chunk.
    void set_duration(std::uint64_t duration_seconds);
    // Thread-safe. The live upload's result is known: confirmed deletes the journal, anything
    // else keeps it with an End record that says how the live upload ended.
    void finish(bool confirmed, journal::EndInfo end);

    // What the recorder and its thread share; known to the thread's code only.
    struct Control;

private:
    std::shared_ptr<Control> m_control;
};

}  // namespace recording
