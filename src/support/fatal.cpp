#include "support/fatal.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace support {

void fatal(std::string_view message) {
    std::string line(message);
    line.push_back('\n');
    // write(2) rather than iostreams: nothing buffered may stand between the message and abort.
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written <= 0) break;
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    std::abort();
}

}  // namespace support
