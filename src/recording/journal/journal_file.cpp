#include "recording/journal/journal_file.hpp"

#include "recording/journal/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace recording::journal {

namespace {

// Sealed records waiting for the disk after a failed write are kept up to this size (about
// 30 s of audio); beyond it new audio is refused instead of sealed, so no record number is
// ever given to two different records.
constexpr std::size_t max_pending_bytes = 1024 * 1024;

class PlainOutput final : public FileOutput {
public:
    long write(int fd, const std::uint8_t* data, std::size_t size) override {
        return ::write(fd, data, size);
    }
};

support::Error file_error(int error_number) {
    return support::make_error(file_error_text(error_number));
}

}  // namespace

std::string file_error_text(int error_number) {
    if (error_number == ENOSPC) return "磁盘空间不足";
    return std::system_category().message(error_number);
}

struct JournalWriter::State {
    FileDescriptor fd;
    std::shared_ptr<FileOutput> output;
    std::optional<RecordSealer> sealer;
    std::uint64_t next_number = 0;      // the next record's number, sealed or not yet written
    std::uint64_t records_written = 0;  // whole records in the file
    std::uint64_t audio_bytes = 0;
    std::uint64_t pending_audio_bytes = 0;
    off_t good_size = 0;  // the file's size after its last whole record
    std::vector<std::uint8_t> pending;
    std::uint64_t pending_records = 0;
    bool ended = false;
    bool closed = false;

    // Writes the pending records in one write at the end of the last whole record. A failed or
    // short write is cut back, so the file ends at a record boundary or at most in a torn tail
    // that the next attempt writes over with the same bytes.
    support::Status write_pending() {
        if (pending.empty()) return support::Status::success();
        errno = 0;
        const long written = output->write(fd.get(), pending.data(), pending.size());
        if (written == static_cast<long>(pending.size())) {
            good_size += static_cast<off_t>(written);
            records_written += pending_records;
            audio_bytes += pending_audio_bytes;
            pending.clear();
            pending_records = 0;
            pending_audio_bytes = 0;
            return support::Status::success();
        }
        const int error_number = written < 0 ? errno : ENOSPC;
        // A short write leaves part of a record: cut it off and go back to the boundary. Should
        // the cut fail, the next write still starts there and writes these same bytes again,
        // so what stays beyond the boundary is never anything but their torn copy.
        [[maybe_unused]] const int cut = ::ftruncate(fd.get(), good_size);
        ::lseek(fd.get(), good_size, SEEK_SET);
        return file_error(error_number);
    }

    support::Status append(RecordType type, std::span<const std::uint8_t> payload) {
        if (closed) return support::make_error("录音文件已关闭");
        if (ended) return support::make_error("录音文件已结束");
        if (pending.size() >= max_pending_bytes) {
            // The disk has refused for a while: try the waiting records, keep this one out.
            auto retried = write_pending();
            if (!retried) return retried;
        }
        if (auto sealed = sealer->seal(next_number, type, payload, pending); !sealed) return sealed;
        ++next_number;
        ++pending_records;
        if (type == RecordType::audio) pending_audio_bytes += payload.size();
        if (type == RecordType::end) ended = true;
        return write_pending();
    }
};

JournalWriter::JournalWriter(std::unique_ptr<State> state) : m_state(std::move(state)) {}
JournalWriter::JournalWriter(JournalWriter&&) noexcept = default;
JournalWriter& JournalWriter::operator=(JournalWriter&&) noexcept = default;
JournalWriter::~JournalWriter() = default;

support::Result<JournalWriter> JournalWriter::create(const std::filesystem::path& path,
                                                     const MasterKey& key, const StartInfo& start,
                                                     std::shared_ptr<FileOutput> output) {
    auto header = make_header();
    if (!header) return header.error();
    auto journal_key = derive_journal_key(key, salt_of(header.value()));
    if (!journal_key) return journal_key.error();
    auto sealer = RecordSealer::create(std::move(journal_key).value(), header.value());
    if (!sealer) return sealer.error();

    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) return file_error(errno);
    auto state = std::make_unique<State>();
    state->fd = std::move(fd);
    state->output = output ? std::move(output) : std::make_shared<PlainOutput>();
    state->sealer.emplace(std::move(sealer).value());

    // The header and the Start record go out in one write, then to the disk: a journal
    // whose Start record is lost could never be listed or uploaded.
    state->pending.assign(header.value().begin(), header.value().end());
    const std::string start_text = encode_start(start);
    auto status = state->sealer->seal(
        0, RecordType::start,
        std::span(reinterpret_cast<const std::uint8_t*>(start_text.data()), start_text.size()),
        state->pending);
    if (status) {
        state->next_number = 1;
        state->pending_records = 1;
        status = state->write_pending();
    }
    if (status && ::fdatasync(state->fd.get()) != 0) status = file_error(errno);
    if (!status) {
        state->fd.reset();
        ::unlink(path.c_str());
        return status.error();
    }
    sync_parent_folder(path);
    return JournalWriter(std::move(state));
}

support::Status JournalWriter::append_audio(std::span<const std::uint8_t> pcm) {
    if (pcm.empty()) return support::Status::success();
    return m_state->append(RecordType::audio, pcm);
}

support::Status JournalWriter::append_end(const EndInfo& end) {
    const std::string text = encode_end(end);
    return m_state->append(
        RecordType::end,
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

support::Status JournalWriter::flush_to_disk() {
    if (m_state->closed) return support::make_error("录音文件已关闭");
    auto written = m_state->write_pending();
    if (!written) return written;
    if (::fdatasync(m_state->fd.get()) != 0) return file_error(errno);
    return support::Status::success();
}

support::Status JournalWriter::close() {
    if (m_state->closed) return support::make_error("录音文件已关闭");
    auto flushed = flush_to_disk();
    m_state->closed = true;
    m_state->fd.reset();
    return flushed;
}

std::uint64_t JournalWriter::records_written() const {
    return m_state->records_written;
}

std::uint64_t JournalWriter::audio_bytes_written() const {
    return m_state->audio_bytes;
}

// Reading.

struct JournalReader::State {
    FileDescriptor fd;
    std::optional<RecordSealer> sealer;
    StartInfo start;
    std::uint64_t next_number = 0;
    std::vector<std::uint8_t> buffer;  // read from the file, not yet used
    std::size_t buffer_start = 0;
    bool at_end_of_file = false;
    std::vector<std::uint8_t> plaintext;
    std::optional<support::Result<JournalItem>> final_answer;

    std::size_t available() const { return buffer.size() - buffer_start; }
    const std::uint8_t* data() const { return buffer.data() + buffer_start; }

    // Reads until `wanted` bytes are at hand or the file ends; false on a read error.
    bool fill(std::size_t wanted) {
        if (available() >= wanted || at_end_of_file) return true;
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(buffer_start));
        buffer_start = 0;
        constexpr std::size_t chunk = 64 * 1024;
        while (buffer.size() < wanted) {
            const std::size_t before = buffer.size();
            buffer.resize(before + std::max(chunk, wanted - before));
            const ssize_t got = ::read(fd.get(), buffer.data() + before, buffer.size() - before);
            if (got < 0 && errno == EINTR) {
                buffer.resize(before);
                continue;
            }
            buffer.resize(before + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
            if (got < 0) return false;
            if (got == 0) {
                at_end_of_file = true;
                break;
            }
        }
        return true;
    }

    void consume(std::size_t size) { buffer_start += size; }

    // The next record opened into `plaintext`, or a finish or an error.
    enum class Step { record, finished, torn, failed };
    Step read_record(std::string& error_text) {
        if (!fill(length_size)) {
            error_text = file_error_text(errno);
            return Step::failed;
        }
        if (available() == 0) return Step::finished;
        if (available() < length_size) return Step::torn;
        std::size_t sealed_size = 0;
        for (std::size_t index = 0; index < length_size; ++index)
            sealed_size |= static_cast<std::size_t>(data()[index]) << (8 * index);
        if (sealed_size < 1 + tag_size || sealed_size > max_sealed_size) {
            // A length no writer makes: damage, unless nothing follows but these bytes.
            error_text = "录音文件已损坏";
            return Step::failed;
        }
        if (!fill(length_size + sealed_size)) {
            error_text = file_error_text(errno);
            return Step::failed;
        }
        if (available() < length_size + sealed_size) return Step::torn;
        const auto opened =
            sealer->open(next_number, std::span(data() + length_size, sealed_size), plaintext);
        consume(length_size + sealed_size);
        if (!opened) {
            if (!fill(1)) {
                error_text = file_error_text(errno);
                return Step::failed;
            }
            // A failing last record is a write the power cut short; anything after it is not.
            if (available() == 0) return Step::torn;
            error_text = "录音文件已损坏或密钥不符";
            return Step::failed;
        }
        ++next_number;
        return Step::record;
    }
};

JournalReader::JournalReader(std::unique_ptr<State> state) : m_state(std::move(state)) {}
JournalReader::JournalReader(JournalReader&&) noexcept = default;
JournalReader& JournalReader::operator=(JournalReader&&) noexcept = default;
JournalReader::~JournalReader() = default;

support::Result<JournalReader> JournalReader::open(const std::filesystem::path& path,
                                                   const MasterKey& key) {
    auto state = std::make_unique<State>();
    state->fd = FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (state->fd.get() < 0) return file_error(errno);
    if (!state->fill(header_size)) return file_error(errno);
    if (state->available() < header_size) return support::make_error("不是录音文件");
    std::array<std::uint8_t, header_size> header{};
    std::copy(state->data(), state->data() + header_size, header.begin());
    if (auto checked = check_header(header); !checked) return checked.error();
    state->consume(header_size);

    auto journal_key = derive_journal_key(key, salt_of(header));
    if (!journal_key) return journal_key.error();
    auto sealer = RecordSealer::create(std::move(journal_key).value(), header);
    if (!sealer) return sealer.error();
    state->sealer.emplace(std::move(sealer).value());

    std::string error_text;
    const auto step = state->read_record(error_text);
    if (step == State::Step::failed) return support::make_error(error_text);
    if (step != State::Step::record || state->plaintext.empty() ||
        state->plaintext[0] != static_cast<std::uint8_t>(RecordType::start))
        return support::make_error("录音文件已损坏或密钥不符");
    auto start = decode_start(std::span(state->plaintext).subspan(1));
    if (!start) return start.error();
    state->start = std::move(start).value();
    return JournalReader(std::move(state));
}

const StartInfo& JournalReader::start() const {
    return m_state->start;
}

support::Result<JournalItem> JournalReader::next() {
    State& state = *m_state;
    if (state.final_answer) return *state.final_answer;
    std::string error_text;
    const auto finish = [&](support::Result<JournalItem> answer) {
        state.final_answer = answer;
        return answer;
    };
    switch (state.read_record(error_text)) {
        case State::Step::failed:
            return finish(support::make_error(error_text));
        case State::Step::finished:
            return finish(JournalItem(JournalFinished{false}));
        case State::Step::torn:
            return finish(JournalItem(JournalFinished{true}));
        case State::Step::record:
            break;
    }
    const auto type = static_cast<RecordType>(state.plaintext[0]);
    const auto payload = std::span<const std::uint8_t>(state.plaintext).subspan(1);
    if (type == RecordType::audio) return JournalItem(AudioRecord{payload});
    if (type != RecordType::end) return finish(support::make_error("录音文件已损坏"));
    auto end = decode_end(payload);
    if (!end) return finish(end.error());
    // The End record is the last: whatever follows it was not written by a writer.
    if (!state.fill(1)) return finish(file_error(errno));
    if (state.available() != 0) return finish(support::make_error("录音文件已损坏"));
    state.final_answer = JournalItem(JournalFinished{false});
    return JournalItem(EndRecord{std::move(end).value()});
}

std::uint64_t JournalSummary::duration_seconds() const {
    if (end) return end->duration_seconds;
    return (audio_bytes + journal_bytes_per_second / 2) / journal_bytes_per_second;
}

support::Result<JournalSummary> summarize(const std::filesystem::path& path, const MasterKey& key) {
    auto reader = JournalReader::open(path, key);
    if (!reader) return reader.error();
    JournalSummary summary;
    summary.start = reader.value().start();
    while (true) {
        auto item = reader.value().next();
        if (!item) return item.error();
        if (const auto* audio = std::get_if<AudioRecord>(&item.value())) {
            summary.audio_bytes += audio->pcm.size();
        } else if (const auto* end = std::get_if<EndRecord>(&item.value())) {
            summary.end = end->end;
        } else {
            summary.torn_tail_dropped = std::get<JournalFinished>(item.value()).torn_tail_dropped;
            return summary;
        }
    }
}

}  // namespace recording::journal
