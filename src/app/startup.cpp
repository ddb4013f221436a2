/*
 * Wires the application together. A builder gets the second-launch handler, the link opener, the
 * setup hook, the recording command handler over the real services, the exit guard and the clinic
 * service bases, and is then built from the packaged configuration. A build that fails ends the
 * process with its error text.
 */
#include "app/startup.hpp"

#include "app/context_thread.hpp"
#include "app/recording_services.hpp"
#include "app/setup.hpp"
#include "config/service_addresses.hpp"
#include "recording/command_table.hpp"
#include "shell/application.hpp"
#include "support/fatal.hpp"

namespace app {

void run() {
    shell::ApplicationBuilder builder;
    builder.single_instance(&handle_second_instance)
        .link_opener()
        .setup([](shell::AppHandle& app) {
            // Only the running instance asks: a second launch hands over before its setup.
            look_up_journal_key();
            return setup_app(app);
        })
        .command_handler(recording::make_command_handler(recording_services()))
        .exit_guard(&finish_pending_stop_first)
        .services_without_cors(config::clinic_service_bases());

    config::PackagedConfig packaged = build_config_on_context_thread(config::embedded_page_files());

    auto application = builder.build(std::move(packaged));
    if (!application)
        support::fatal("error while running application: " + application.error_text());
    application.value().run();
}

}  // namespace app
