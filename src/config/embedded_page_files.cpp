/*
 * Wraps the compiled-in asset table as the page files the configuration takes over.
 */
#include "config/page_files.hpp"

namespace config {

PageFiles embedded_page_files() {
    return PageFiles(embedded_asset_table());
}

}  // namespace config
