// The journal on the journal thread: sealing and appending one 10 ms chunk (320 bytes of
// 16 kHz mono PCM16), and the flush to disk the thread makes at least every 2 s. The journal
// lives in a folder made in the working directory, so the flush meets a real disk.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "recording/journal/journal_file.hpp"
#include "recording/journal/journal_format.hpp"

namespace {

using namespace recording::journal;

constexpr std::size_t chunk_size = 320;
// A journal is begun anew after this many chunks (about 17 minutes) so the file stays the
// size of a real recording.
constexpr std::size_t chunks_per_journal = 100'000;

class BenchFolder {
public:
    BenchFolder() {
        std::string pattern = (std::filesystem::current_path() / "journal-bench-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
    }
    ~BenchFolder() { std::filesystem::remove_all(m_path); }
    std::filesystem::path next_journal() {
        return m_path / (std::to_string(m_count++) + ".journal");
    }

private:
    std::filesystem::path m_path;
    int m_count = 0;
};

MasterKey bench_key() {
    return MasterKey::from_bytes(std::vector<std::uint8_t>(key_size, 0x5a)).value();
}

StartInfo bench_start() {
    StartInfo start;
    start.id = "0123456789abcdef0123456789abcdef";
    start.api_base = "https://clinic.example.invalid/api/v1";
    start.employee_id = 42;
    start.started_at_ms = 1'765'000'000'000;
    start.client_request_id = "2f1c7a5e-3d43-4c1e-9b1a-0c7e5d1f2a3b";
    return start;
}

std::vector<std::uint8_t> bench_chunk() {
    std::vector<std::uint8_t> chunk(chunk_size);
    for (std::size_t index = 0; index < chunk.size(); ++index)
        chunk[index] = static_cast<std::uint8_t>(index * 7);
    return chunk;
}

// A writer on a journal of its own, begun anew on request.
struct BenchWriter {
    BenchFolder folder;
    MasterKey key = bench_key();
    std::optional<JournalWriter> writer;
    std::vector<std::uint8_t> chunk = bench_chunk();

    BenchWriter() { renew(); }
    void renew() {
        if (writer) (void)writer->close();
        writer.emplace(
            std::move(JournalWriter::create(folder.next_journal(), key, bench_start())).value());
    }
};

// Sealing alone: AES-256-GCM over one chunk into a reused buffer.
void BM_SealChunk(benchmark::State& state) {
    const auto header = make_header().value();
    auto journal_key = derive_journal_key(bench_key(), salt_of(header)).value();
    auto sealer = RecordSealer::create(std::move(journal_key), header).value();
    const auto chunk = bench_chunk();
    std::vector<std::uint8_t> out;
    out.reserve(1024);
    std::uint64_t number = 1;
    for (auto _ : state) {
        out.clear();
        if (!sealer.seal(number++, RecordType::audio, chunk, out)) state.SkipWithError("seal");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk_size));
}
BENCHMARK(BM_SealChunk);

// What the journal thread does for each chunk: seal it and write it to the file.
void BM_SealAndAppendChunk(benchmark::State& state) {
    BenchWriter bench;
    std::size_t in_journal = 0;
    for (auto _ : state) {
        if (!bench.writer->append_audio(bench.chunk)) state.SkipWithError("append");
        if (++in_journal == chunks_per_journal) {
            state.PauseTiming();
            bench.renew();
            in_journal = 0;
            state.ResumeTiming();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk_size));
}
BENCHMARK(BM_SealAndAppendChunk);

// The flush after 2 s of chunks (200 appended untimed), timed alone: write-out and fdatasync.
void BM_FlushAfterTwoSeconds(benchmark::State& state) {
    BenchWriter bench;
    for (auto _ : state) {
        state.PauseTiming();
        for (int index = 0; index < 200; ++index) (void)bench.writer->append_audio(bench.chunk);
        state.ResumeTiming();
        if (!bench.writer->flush_to_disk()) state.SkipWithError("flush");
    }
}
BENCHMARK(BM_FlushAfterTwoSeconds)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
