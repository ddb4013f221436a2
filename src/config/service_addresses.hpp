#pragma once

#include <string>
#include <vector>

namespace config {

// The base addresses of the clinic service that the page offers: the production service
// given by the build, then the development address.
std::vector<std::string> clinic_service_bases();

}  // namespace config
