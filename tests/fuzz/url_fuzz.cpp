// Fuzz target for the URL parser: a URL that parses must serialise to a text
// that parses again to the same serialisation, with the same components; the
// same holds for parsing against a base split off the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/url/url.hpp"

namespace {

void check_round_trip(const webshell::url::Url& url) {
    const std::string href = url.href();
    auto again = webshell::url::parse(href);
    if (!again) {
        std::fprintf(stderr, "serialisation %s does not parse: %s\n", href.c_str(),
                     std::string(again.error().description()).c_str());
        std::abort();
    }
    if (again->href() != href) {
        std::fprintf(stderr, "serialisation %s parses to %s\n", href.c_str(),
                     again->href().c_str());
        std::abort();
    }
    if (again->scheme() != url.scheme() || again->host() != url.host() ||
        again->port() != url.port() || again->path() != url.path() ||
        again->query() != url.query() || again->fragment() != url.fragment() ||
        again->username() != url.username() || again->password() != url.password()) {
        std::fprintf(stderr, "components of %s change on re-parsing\n", href.c_str());
        std::abort();
    }
    // The origin is computed for every URL; blob URLs parse their path.
    (void)url.origin().serialize();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (auto url = webshell::url::parse(input)) check_round_trip(*url);

    // Split at the first newline byte: base, then a reference against it.
    std::size_t split = input.find('\n');
    if (split != std::string_view::npos) {
        auto base = webshell::url::parse(input.substr(0, split));
        if (base) {
            if (auto url = webshell::url::parse(input.substr(split + 1), &*base)) {
                check_round_trip(*url);
            }
        }
    }
    return 0;
}
