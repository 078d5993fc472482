// Parsing a URL allocates only a few times: the parser works in one scratch
// buffer and writes each component once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "platform/url/url.hpp"

namespace {
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

TEST(UrlAllocations, AFewPerUrl) {
    const char* inputs[] = {
        "https://user:secret@www.example-server.com:8443/some/longer/path/to/a/resource.html"
        "?query=value&other=1#section-two",
        "http://localhost:3000/",
        "https://B\xC3\xBC"
        "cher.example/a/./b/../c/%7Efile?x=a%20b",
        "file:///C:/Users/someone/Documents/report.pdf",
        "data:text/plain;base64,SGVsbG8sIFdvcmxkIQ==",
        "http://[2001:db8::1]:8080/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/u/v/w/x/y/z",
    };
    for (const char* input : inputs) {
        long before = allocations.load();
        auto url = webshell::url::parse(input);
        long used = allocations.load() - before;
        ASSERT_TRUE(url.has_value()) << input;
        EXPECT_LE(used, 6) << input;
        std::printf("%ld allocations: %s\n", used, input);
    }
}

}  // namespace
