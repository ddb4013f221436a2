#include "app/startup.hpp"

int main() {
    app::run();
}
