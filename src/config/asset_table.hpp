#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace config {

// One page file: its request path (beginning with "/") and its bytes as one complete Brotli
// stream. Both point into constant data that lives as long as the program.
struct AssetEntry {
    std::string_view key;
    std::span<const std::uint8_t> compressed;
};

// The script hashes a content-security policy could allow for one page path.
struct PageScriptHashes {
    std::string_view page;
    std::span<const std::string_view> hashes;
};

// The packaged tables of the page: its files, the global script-hash list and the per-page
// hash lists.
struct AssetTable {
    std::span<const AssetEntry> entries;
    std::span<const std::string_view> script_hashes;
    std::span<const PageScriptHashes> page_script_hashes;
};

// The table generated from the page build and compiled into the program.
const AssetTable& embedded_asset_table();

}  // namespace config
