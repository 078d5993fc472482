// Start-up time: from exec to the first built-in page's load finished, for a
// window of this platform and for a bare WebKitGTK program loading the same
// page from a custom scheme. Both are started in turn, in the same run, in a
// private HOME; the figure is the ratio of the medians.
//
// Usage (needs a display): xvfb-run -a startup_bench [starts]   (default 11)

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Seconds from spawn to the program's "loaded" line; negative on failure.
double time_start(const char* program) {
    int out[2];
    if (::pipe(out) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>(program), nullptr};
    pid_t pid = 0;
    auto start = std::chrono::steady_clock::now();
    int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return -1;
    }
    std::string text;
    char buf[256];
    double seconds = -1;
    while (true) {
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.find("loaded\n") != std::string::npos) {
            seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            break;
        }
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return seconds;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int starts = argc > 1 ? std::atoi(argv[1]) : 11;
    if (starts < 10) starts = 10;
    std::string tmpl = (std::filesystem::temp_directory_path() / "startup-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    std::filesystem::path home = tmpl;
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    for (const char* dir : {"data", "cache", "config"})
        std::filesystem::create_directories(home / dir);

    // One start of each first, so neither pays for cold disk caches alone.
    time_start(PLATFORM_APP);
    time_start(BARE_APP);
    std::vector<double> platform, bare;
    for (int i = 0; i < starts; ++i) {
        double p = time_start(PLATFORM_APP);
        double b = time_start(BARE_APP);
        if (p < 0 || b < 0) {
            std::fprintf(stderr, "a start failed (platform %.3f, bare %.3f)\n", p, b);
            return 1;
        }
        platform.push_back(p);
        bare.push_back(b);
    }
    std::filesystem::remove_all(home);
    double mp = median(platform), mb = median(bare);
    double ratio = mp / mb;
    std::printf("startup_platform_median_ms: %.1f (%d starts)\n", mp * 1000, starts);
    std::printf("startup_bare_webkit_median_ms: %.1f (%d starts)\n", mb * 1000, starts);
    std::printf("startup_ratio: %.3f (target <= 1.1) %s\n", ratio, ratio <= 1.1 ? "met" : "missed");
    return 0;
}
