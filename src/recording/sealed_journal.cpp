/*
 * Builds journal openers that, given a master key, prepare the recordings folder, create a
 * JournalWriter for one recording and wrap it in a SealedJournal. SealedJournal passes audio and
 * flushes straight to the writer, keep ends the file and closes it, and discard closes it and
 * removes the recording's file by its id.
 */
#include "recording/sealed_journal.hpp"

#include <memory>
#include <utility>

#include "recording/journal/journal_file.hpp"
#include "recording/journal/recordings_folder.hpp"

namespace recording {
namespace {

class SealedJournal final : public RecordingJournal {
public:
    SealedJournal(journal::JournalWriter writer, journal::RecordingsFolder folder, std::string id)
        : m_writer(std::move(writer)), m_folder(std::move(folder)), m_id(std::move(id)) {}

    support::Status append_audio(std::span<const std::uint8_t> pcm) override {
        return m_writer.append_audio(pcm);
    }
    support::Status flush_to_disk() override { return m_writer.flush_to_disk(); }
    // The end record is written before closing; if writing it fails, the writer is left open and
    // that error is returned.
    support::Status keep(const journal::EndInfo& end) override {
        if (auto ended = m_writer.append_end(end); !ended) return ended;
        return m_writer.close();
    }
    // A close error is ignored here, and only the result of removing the file is reported.
    support::Status discard() override {
        // Its contents no longer matter: the service has them.
        (void)m_writer.close();
        return m_folder.remove(m_id);
    }

private:
    journal::JournalWriter m_writer;
    journal::RecordingsFolder m_folder;
    std::string m_id;
};

}  // namespace

// Nothing is opened until the returned opener is called with the master key. Each call prepares
// the folder, asks it for the path of start.id and creates a new writer there.
JournalOpener sealed_journal_opener(std::filesystem::path folder, journal::StartInfo start) {
    return
        [folder = std::move(folder), start = std::move(start)](
            const journal::MasterKey& key) -> support::Result<std::unique_ptr<RecordingJournal>> {
            journal::RecordingsFolder recordings(folder);
            if (auto prepared = recordings.prepare(); !prepared) return prepared.error();
            auto path = recordings.path_for(start.id);
            if (!path) return path.error();
            auto writer = journal::JournalWriter::create(path.value(), key, start);
            if (!writer) return writer.error();
            return std::unique_ptr<RecordingJournal>(
                std::make_unique<SealedJournal>(std::move(writer.value()), recordings, start.id));
        };
}

}  // namespace recording
