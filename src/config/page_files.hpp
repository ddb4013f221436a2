#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/asset_table.hpp"

namespace config {

// The page-files container the shell serves the page from. It copies the keys and hash lists
// of an AssetTable but only points at the compressed bytes, so the table's byte arrays must
// outlive it (the embedded table is constant data of the program). Cheap to move; read-only
// after construction, so any number of threads may read it at once.
class PageFiles {
public:
    using Entries = std::map<std::string, std::span<const std::uint8_t>, std::less<>>;

    PageFiles() = default;
    explicit PageFiles(const AssetTable& table);

    // The plain bytes of the entry with exactly this key, decompressed into a fresh buffer;
    // nothing when there is no such entry or its stream cannot be decompressed.
    std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

    // Every key with its stored, still compressed bytes, in key order.
    const Entries& entries() const { return m_entries; }

    // The global script hashes followed by those of the given page path.
    std::vector<std::string> script_hashes(std::string_view page_path) const;

private:
    Entries m_entries;
    std::vector<std::string> m_script_hashes;
    std::map<std::string, std::vector<std::string>, std::less<>> m_page_script_hashes;
};

// Decodes one complete Brotli stream; nothing when the stream is corrupt, truncated or
// followed by stray bytes.
std::optional<std::vector<std::uint8_t>> decompress_brotli(std::span<const std::uint8_t> stream);

// The container over the table generated from the page build (library recorder_page_assets).
PageFiles embedded_page_files();

}  // namespace config
