/*
 * Holds the packaged page files as Brotli-compressed bytes keyed by path. The constructor copies
 * keys and hash lists out of an AssetTable once. get decompresses its entry on every call, so each
 * caller gets its own buffer and nothing decoded is cached. script_hashes joins the global hash
 * list with the list recorded for one page.
 */
#include "config/page_files.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace config {

namespace {

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};
using DecoderPtr = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

}  // namespace

PageFiles::PageFiles(const AssetTable& table) {
    for (const AssetEntry& entry : table.entries) {
        // std::map::emplace keeps the first entry when a key repeats, so a later duplicate in the
        // table is ignored.
        m_entries.emplace(std::string(entry.key), entry.compressed);
    }
    for (std::string_view hash : table.script_hashes) {
        m_script_hashes.emplace_back(hash);
    }
    for (const PageScriptHashes& page : table.page_script_hashes) {
        // operator[] creates the list the first time a page is seen, so two records for the same
        // page append into one list.
        std::vector<std::string>& hashes = m_page_script_hashes[std::string(page.page)];
        for (std::string_view hash : page.hashes) {
            hashes.emplace_back(hash);
        }
    }
}

std::optional<std::vector<std::uint8_t>> PageFiles::get(std::string_view key) const {
    auto found = m_entries.find(key);
    if (found == m_entries.end()) {
        return std::nullopt;
    }
    return decompress_brotli(found->second);
}

std::vector<std::string> PageFiles::script_hashes(std::string_view page_path) const {
    // Copying the global list first puts global hashes ahead of page hashes; an unknown page
    // yields the global list alone.
    std::vector<std::string> hashes = m_script_hashes;
    auto found = m_page_script_hashes.find(page_path);
    if (found != m_page_script_hashes.end()) {
        hashes.insert(hashes.end(), found->second.begin(), found->second.end());
    }
    return hashes;
}

std::optional<std::vector<std::uint8_t>> decompress_brotli(std::span<const std::uint8_t> stream) {
    DecoderPtr decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) {
        return std::nullopt;
    }
    // The stored size is the first guess; the buffer doubles whenever the decoder needs room.
    std::vector<std::uint8_t> plain;
    // The 64-byte floor gives an empty or tiny stream room to start; a 100-byte stream starts at
    // 100 bytes and grows to 200, then 400.
    plain.resize(std::max<std::size_t>(stream.size(), 64));

    const std::uint8_t* next_in = stream.data();
    std::size_t available_in = stream.size();
    std::size_t written = 0;
    while (true) {
        std::uint8_t* next_out = plain.data() + written;
        std::size_t available_out = plain.size() - written;
        BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // The decoder advances next_out and shrinks available_out itself, so the filled length is
        // recovered from the unused remainder.
        written = plain.size() - available_out;
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                if (available_in != 0) {
                    return std::nullopt;
                }
                plain.resize(written);
                return plain;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                plain.resize(plain.size() * 2);
                break;
            // The whole stream was handed over at once, so a request for more input means it is
            // truncated.
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            case BROTLI_DECODER_RESULT_ERROR:
                return std::nullopt;
        }
    }
}

}  // namespace config
