#include "app/standard_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace app {

void ensure_standard_streams() {
    for (int descriptor : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
        // open() takes the lowest free descriptor, which is this one: the lower ones are
        // open by now. Should it fail, the process goes on as it was started.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened > descriptor) ::close(opened);
    }
}

}  // namespace app
