#include "app/standard_streams.hpp"
#include "app/startup.hpp"

int main() {
    // Before anything opens a file: a closed standard stream must not be reused.
    app::ensure_standard_streams();
    app::run();
}
