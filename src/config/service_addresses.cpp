#include "config/service_addresses.hpp"

namespace config {

std::vector<std::string> clinic_service_bases() {
    // The page's server choice offers the same two addresses.
    return {RECORDER_PRODUCTION_API_BASE, "http://127.0.0.1:18080/api/v1"};
}

}  // namespace config
