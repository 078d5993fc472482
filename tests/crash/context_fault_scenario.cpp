// A process that starts the shell the way the program does, with grant data
// of its own in place of the built-in data: a capability without an
// identifier, so that building the application context fails on the context
// thread. Nothing of this is in the shipped program: these definitions take
// the place of the generated table when this program is linked.
#include "src/lib.hpp"
#include "src/shell/grant_files.hpp"

namespace tarvex::shell {

const GrantFile kGrantFiles[] = {
    {"broken.capability", "# no identifier\nwindow main\npermission allow-server-url\n"},
};
const std::size_t kGrantFileCount = 1;

}  // namespace tarvex::shell

int main() {
    tarvex::stop_unwind(&tarvex::run);
    return 0;
}
