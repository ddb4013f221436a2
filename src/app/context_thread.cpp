#include "app/context_thread.hpp"

#include <pthread.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "support/fatal.hpp"

namespace app {
namespace {

constexpr std::size_t context_thread_stack_size = 8 * 1024 * 1024;

// Shared by the starting thread and the context thread; freed when both have let go.
using ResultSlot = std::shared_ptr<std::optional<config::PackagedConfig>>;

struct StartData {
    config::PageFiles page_files;
    ResultSlot slot;
};

void* context_thread_main(void* argument) {
    std::unique_ptr<StartData> start(static_cast<StartData*>(argument));
    pthread_setname_np(pthread_self(), "recorder-config");
    // An exception here has nowhere to go: building the configuration cannot fail but for
    // memory, which ends the process.
    try {
        start->slot->emplace(config::build_packaged_config(std::move(start->page_files)));
    } catch (const std::exception& error) {
        support::fatal(std::string("failed to build the packaged configuration: ") + error.what());
    }
    return nullptr;
}

}  // namespace

config::PackagedConfig build_config_on_context_thread(config::PageFiles page_files) {
    auto slot = std::make_shared<std::optional<config::PackagedConfig>>();
    auto start = std::make_unique<StartData>(StartData{std::move(page_files), slot});

    // Linux reserves a thread's stack as address space and commits pages only as they are
    // touched, so the 8 MiB cost nothing until used.
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, context_thread_stack_size);
    pthread_t thread;
    const int created = pthread_create(&thread, &attributes, &context_thread_main, start.get());
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        start.reset();
        support::fatal(std::string("unable to create thread with 8MiB stack: ") +
                       std::strerror(created));
    }
    start.release();  // Now owned by the thread.

    if (const int joined = pthread_join(thread, nullptr); joined != 0) {
        support::fatal(std::string("failed to wait for the configuration thread: ") +
                       std::strerror(joined));
    }
    if (!slot->has_value()) support::fatal("the configuration thread left no configuration");
    return std::move(**slot);
}

}  // namespace app
