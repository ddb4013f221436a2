#pragma once

namespace app {

// Opens /dev/null on each of descriptors 0, 1 and 2 that the starter left closed, so that
// no file the program opens later takes their place and receives its diagnostic lines.
void ensure_standard_streams();

}  // namespace app
