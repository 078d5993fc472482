// The command table of the shell: one row per command, from which dispatch,
// the bridge's lanes and the application's manifest are all read.
//
// Thread safety: the table is constant. The in-call rows run within the call
// on the thread that delivers it; the task rows are answered from their tasks.
#pragma once

#include <span>
#include <string_view>

#include "platform/app/app.hpp"

namespace webshell::app {
class Invoke;
}

namespace tarvex::shell {

// How a row reads its arguments.
enum class Decoding {
    Keyed,    // named keys of a JSON object, in the row's order
    None,     // no key, but the arguments must still be a JSON object
    Ignored,  // whatever the page sent, unread
};

struct CommandRow {
    std::string_view name;
    Decoding decoding;
    webshell::app::Lane lane;  // where the bridge delivers the call
    // Decodes and runs the call within it, or (the app-lock rows) hands the
    // whole call to the task runtime, which answers it.
    void (*run)(webshell::app::Invoke& call);
};

// The rows, in the order in which names are tested.
std::span<const CommandRow> command_table();
// The row of exactly this name (case-sensitive, untrimmed), or null.
const CommandRow* find_command(std::string_view name);
// The bridge's traits of a command: its row's lane, and whether it ignores
// its arguments; defaults for a name not in the table.
webshell::app::CommandTraits command_traits(std::string_view name);

// Handles a command of the table (true), or leaves the call to the
// platform's command-not-found answer (false).
[[nodiscard]] bool dispatch_command(webshell::app::Invoke& call);

}  // namespace tarvex::shell
