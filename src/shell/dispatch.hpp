// The command table of the shell.
//
// Thread safety: the synchronous commands run within the call on the thread
// that delivers it; the app-lock commands are answered from their tasks.
#pragma once

namespace webshell::app {
class Invoke;
}

namespace tarvex::shell {

// Handles one of the shell's own commands (true), or leaves the call to the
// platform's command-not-found answer (false).
bool dispatch_command(webshell::app::Invoke& call);

}  // namespace tarvex::shell
