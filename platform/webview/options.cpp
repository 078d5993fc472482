/*
 * Parses the kept command line with GLib's option parser, which knows only --version besides
 * GLib's own --help. A parse error or a leftover argument writes one line to standard error and
 * ends the process with status 2. --version prints the package name, or the application name when
 * that is empty, followed by the version.
 */
#include "platform/webview/options.hpp"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/app/command_line.hpp"
#include "platform/runtime/fatal.hpp"
#include "platform/webview/gref.hpp"

namespace webshell::webview {

namespace {

// The status of a command-line usage error, as usual for programs.
constexpr int kUsageStatus = 2;

[[noreturn]] void usage_error(const std::string& program, const std::string& what) {
    rt::write_stderr(program + ": " + what + " (see --help)\n");
    // Flushes every stdio stream, since _Exit skips the exit-time flushing.
    std::fflush(nullptr);
    std::_Exit(kUsageStatus);
}

}  // namespace

CommandLine read_command_line(const app::Context& context) {
    const std::vector<std::string>& kept = app::kept_command_line();
    // With nothing kept there is nothing to parse, so the application just runs.
    if (kept.empty()) return CommandLine::Run;
    const std::string program = std::filesystem::path(kept.front()).filename().string();

    gboolean version = FALSE;
    GOptionEntry entries[] = {
        {"version", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &version,
         "Print the package name and version and exit", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    GUniquePtr<GOptionContext> options(g_option_context_new(nullptr));
    g_option_context_add_main_entries(options.get(), entries, nullptr);
    const std::string summary(context.package_info.description);
    if (!summary.empty()) g_option_context_set_summary(options.get(), summary.c_str());
    const std::string notes(context.package_info.help_notes);
    if (!notes.empty()) g_option_context_set_description(options.get(), notes.c_str());

    // g_new0 leaves the last slot null, giving the parser the null-terminated vector it needs; the
    // parser takes the options it recognised out of this vector.
    GUniquePtr<char*> argv(g_new0(char*, kept.size() + 1));
    for (std::size_t i = 0; i < kept.size(); ++i) argv.get()[i] = g_strdup(kept[i].c_str());
    GUniquePtr<GError> error;
    const gboolean parsed = g_option_context_parse_strv(options.get(), out(argv), out(error));
    std::string problem;
    if (!parsed) {
        problem = error->message;
    } else if (argv.get()[0] && argv.get()[1]) {
        problem = std::string("unexpected argument ") + argv.get()[1];
    }
    if (!problem.empty()) usage_error(program, problem);

    if (version) {
        std::string line(context.package_info.package_name);
        if (line.empty()) line = context.package_info.name;
        line += ' ' + context.package_info.version.text() + '\n';
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
        return CommandLine::Answered;
    }
    return CommandLine::Run;
}

}  // namespace webshell::webview
