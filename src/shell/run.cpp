#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/runtime/thread.hpp"
#include "platform/text/utf8.hpp"
#include "src/commands/state.hpp"
#include "src/crash/crash.hpp"
#include "src/shell/context.hpp"
#include "src/shell/startup.hpp"

namespace tarvex::shell {

namespace {
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// The trimmed value of TARVEX_URL; empty when it does not count (unset,
// only white space, not valid UTF-8).
std::string_view tarvex_url_given() {
    const char* value = std::getenv("TARVEX_URL");
    if (!value || !webshell::text::is_valid(value)) return {};
    return webshell::text::trim_white_space(value);
}
}  // namespace

webshell::app::Context run_inner(AssetContainer assets, const server::Result& server) {
    auto thread = webshell::rt::spawn("creating the generated application context", kContextStack,
                                      [assets = std::move(assets), &server]() mutable {
                                          return build_context(std::move(assets), server);
                                      });
    if (!thread) webshell::rt::fatal("unable to create thread with 8MiB stack: " + thread.error());
    auto context = thread->join();
    if (!context) {
        // The hook has reported the failure on the context thread already.
        webshell::rt::write_stderr(
            "the generated application context failed while it was being created\n");
        std::fflush(nullptr);
        std::_Exit(101);
    }
    return std::move(*context);
}

void run() {
    crash::install();
    server::Result server = server::current();
    webshell::app::Builder builder;
    wire(builder);
    if (server) {
        builder.manage(commands::ServerUrl{server->href()});
    } else {
        builder.manage(commands::ServerUrl{std::unexpected(server.error())});
    }
    builder.setup([server](webshell::app::App& app) { return setup_step(app, server); });
    // A later start for the same data directory learns which server the
    // running instance uses, and says so when its own TARVEX_URL is not it.
    const std::string address = server ? server->href() : server.error();
    std::optional<std::string> running;
    builder.instance_note(address);
    builder.on_other_instance([&running](std::string_view note) { running = std::string(note); });
    AssetContainer assets = AssetContainer::built_in();
    webshell::app::Context context = run_inner(std::move(assets), server);
    auto ran = std::move(builder).run(std::move(context));
    if (!ran) webshell::rt::fatal("failed to run the TARVEX shell: " + ran.error());
    if (*ran != webshell::app::RunEnd::OtherInstance) return;
    crash::log_error(
        "TARVEX is already running for this user; its window was brought to the front");
    const std::string_view given = tarvex_url_given();
    if (running && !running->empty() && *running != address && !given.empty())
        crash::log_error(
            "TARVEX_URL of this start (" + std::string(given) +
            ") is ignored, as the running instance keeps its server address: " + *running);
}

}  // namespace tarvex::shell
