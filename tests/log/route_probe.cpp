// A program that routes its standard streams into the system log and then
// writes on both in every way a program does, ending as its mode says:
//   abort       a crash report and a guard line just before abort()
//   many N      N lines on each stream, then a normal exit
//   long N      one line of N letters on standard output
//   stdio-abort lines left to stdio's buffering, then abort()
//   prefix      lines that begin like a log level, the last one on standard
//               error without a line break
// A failure to route is written on standard error ("route failed: ...") and
// the program goes on.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/log/route.hpp"
#include "platform/runtime/fatal.hpp"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string mode = argv[1];
    auto routed = webshell::log::route_std_streams_to_system_log();
    if (!routed) {
        std::string text = "route failed: " + routed.error() + "\n";
        webshell::rt::write_stderr(text);
    }
    if (mode == "abort") {
        std::printf("out 1 from printf\n");
        std::cout << "out 2 from iostream" << std::endl;
        (void)!::write(1, "out 3 from write\n", 17);
        std::fprintf(stderr, "err 1 from fprintf\n");
        std::cerr << "err 2 from cerr\n";
        webshell::rt::write_stderr(
            "TARVEX: a fatal error occurred at f.cpp:1:2\n\nthe message\n\n");
        std::fflush(stdout);
        (void)!::write(1, "out partial", 11);
        webshell::rt::write_stderr("a fatal error tried to unwind out of the native library\n");
        std::abort();
    }
    if (mode == "stdio-abort") {
        std::printf("buffered line 1\n");
        std::printf("buffered line 2\n");
        std::abort();
    }
    if (mode == "prefix") {
        (void)!::write(1, "<3>not a level on standard output\n", 34);
        (void)!::write(2, "<6>not a level either\n<4>last", 29);
        return 0;
    }
    if (mode == "many" && argc == 3) {
        int n = std::atoi(argv[2]);
        for (int i = 0; i < n; ++i) {
            std::printf("stdout line %d\n", i);
            std::fprintf(stderr, "stderr line %d\n", i);
        }
        return 0;
    }
    if (mode == "long" && argc == 3) {
        std::string line(std::strtoul(argv[2], nullptr, 10), 'x');
        for (std::size_t i = 0; i < line.size(); i += 26) line[i] = 'a' + (i / 26) % 26;
        line += '\n';
        (void)!::write(1, line.data(), line.size());  // one write: the relay reads it whole
        return 0;
    }
    return 2;
}
