// A process that installs the crash hook and meets fatal errors in the way a
// test names, so the test can look at the whole standard error, the exit status
// and the files left behind; or lets an exception escape the shell's guard.
// Each raise that is caught prints "loc <location>" on standard output; a
// set-up that is impossible here exits 77 with the reason.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/app/app.hpp"
#include "platform/runtime/fatal.hpp"
#include "src/crash/crash.hpp"
#include "src/lib.hpp"
#include "src/shell/context.hpp"

namespace rt = webshell::rt;
namespace fs = std::filesystem;

namespace {

void raise_and_catch(std::string message) {
    try {
        rt::fatal(std::move(message));
    } catch (const rt::FatalError& e) {
        std::printf("loc %s\n", e.location()->text().c_str());
        std::fflush(stdout);
    }
}

[[noreturn]] void cannot(const std::string& why) {
    std::printf("skip %s\n", why.c_str());
    std::exit(77);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return "<missing>";
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A read-only volume at `dir`: a read-only tmpfs mounted in a mount
// namespace of this process alone.
void mount_read_only(const fs::path& dir) {
    if (::unshare(CLONE_NEWNS) != 0) cannot(std::string("unshare: ") + std::strerror(errno));
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        cannot(std::string("private mounts: ") + std::strerror(errno));
    }
    if (::mount("none", dir.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) {
        cannot(std::string("read-only tmpfs: ") + std::strerror(errno));
    }
}

// A directory without write permission that the process cannot bypass: as root,
// give the process up to the unprivileged user first.
void drop_to_unwritable(const fs::path& dir) {
    if (::chmod(dir.c_str(), 0555) != 0) cannot(std::string("chmod: ") + std::strerror(errno));
    if (::geteuid() == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            cannot(std::string("setuid nobody: ") + std::strerror(errno));
        }
    }
    if (::access(dir.c_str(), W_OK) == 0) cannot("the directory stays writable");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string mode = argv[1];

    if (mode == "no-dir") {
        tarvex::crash::install();
        raise_and_catch("no directory set");
        return 0;
    }

    if (mode == "dir" && argc == 4) {
        // Before the crash hook: a previous hook that shows what the report
        // file held and that the log entry was already out when it ran.
        fs::path first = argv[2];
        rt::set_hook([first](const rt::FatalInfo& info) {
            std::string report = tarvex::crash::describe(tarvex::crash::panic_message(info.payload),
                                                         info.location->text());
            bool in_file = read_file(tarvex::crash::report_path(first)) == report;
            rt::write_stderr(std::string("previous hook: report file current: ") +
                             (in_file ? "yes" : "no") + "\n");
        });
        tarvex::crash::install();
        tarvex::crash::set_report_dir(first);
        tarvex::crash::set_report_dir(argv[3]);
        raise_and_catch("first crash, with a longer message than the second");
        raise_and_catch("second crash");
        return 0;
    }

    if (mode == "read-only" && argc == 4) {
        std::string how = argv[2];
        fs::path dir = argv[3];
        if (how == "rofs") {
            mount_read_only(dir);
        } else if (how == "unwritable") {
            drop_to_unwritable(dir);
        } else if (how != "not-a-dir") {
            return 2;
        }
        tarvex::crash::install();
        tarvex::crash::set_report_dir(dir);
        raise_and_catch("on a read-only volume");
        std::printf("file %s\n", fs::exists(tarvex::crash::report_path(dir)) ? "yes" : "no");
        return 0;
    }

    if (mode == "escape" && argc == 3) {
        // An exception of the kind named escapes the shell's guard.
        std::string kind = argv[2];
        tarvex::crash::install();
        tarvex::stop_unwind([&] {
            if (kind == "fatal") rt::fatal("a fatal error escaped");
            if (kind == "setup-step") {
                // The real road: the event loop stops on the setup step's
                // exception and the platform hands it back from run.
                ::setenv("XDG_DATA_HOME", (fs::current_path() / "data").c_str(), 1);
                ::setenv("XDG_CACHE_HOME", (fs::current_path() / "cache").c_str(), 1);
                webshell::app::Builder builder;
                builder.setup([](webshell::app::App&) -> std::expected<void, std::string> {
                    throw std::runtime_error("the setup step threw");
                });
                auto context = tarvex::shell::build_context(
                    tarvex::shell::AssetContainer::built_in(), tarvex::server::current());
                auto ran = std::move(builder).run(std::move(context));
                if (!ran) cannot("the application did not run: " + ran.error());
            }
            if (kind == "exception") {
                // As the event loop hands back a callback's failure once it stops.
                auto failure = std::make_exception_ptr(std::runtime_error("a callback failed"));
                std::rethrow_exception(failure);
            }
            if (kind == "bad-alloc") throw std::bad_alloc();
            if (kind == "unknown") throw 42;
        });
        return 0;
    }

    if (mode == "concurrent" && argc == 4) {
        int rounds = std::atoi(argv[2]);
        std::size_t size = std::strtoul(argv[3], nullptr, 10);
        tarvex::crash::install();
        auto message = [size](char c) {
            std::string m;
            while (m.size() < size) m += std::string(99, c) + "\n";
            return m;
        };
        for (int r = 0; r < rounds; ++r) {
            std::barrier gate(2);
            auto body = [&](char c) {
                rt::set_thread_name(std::string("worker-") + c);
                std::string m = message(c);
                gate.arrive_and_wait();
                raise_and_catch(std::move(m));
            };
            std::thread a(body, 'a');
            std::thread b(body, 'b');
            a.join();
            b.join();
        }
        return 0;
    }
    return 2;
}
