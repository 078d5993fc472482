#include "platform/app/command_line.hpp"
#include "src/lib.hpp"

int main(int argc, char** argv) {
    // Kept for the application's option handling (--help, --version).
    webshell::app::keep_command_line(argc, argv);
    start_app();
    return 0;
}
