/*
 * Keeps a process-wide copy of the argument vector in a function-local static, which each keep
 * call replaces and the reader returns by reference.
 */
#include "platform/app/command_line.hpp"

namespace webshell::app {

namespace {
std::vector<std::string>& kept() {
    static std::vector<std::string> arguments;
    return arguments;
}
}  // namespace

void keep_command_line(int argc, const char* const* argv) {
    std::vector<std::string>& arguments = kept();
    arguments.clear();
    for (int i = 0; argv && i < argc && argv[i]; ++i) arguments.emplace_back(argv[i]);
}

const std::vector<std::string>& kept_command_line() {
    return kept();
}

}  // namespace webshell::app
