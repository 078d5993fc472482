// url-conformance FILE [--report]
//
// Runs the URL parser over a conformance data file: a JSON array of cases
// {input, base (string or null), failure: true | href, origin, protocol,
// username, password, host, hostname, port, pathname, search, hash}; plain
// strings in the array are comments. Prints each failing case and, last,
// "N passed, M failed". Exits 0 only when nothing failed, or always with
// --report.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/json/writer.hpp"
#include "platform/url/url.hpp"
#include "tests/drivers/json_input.hpp"

namespace {

namespace url = webshell::url;

// Returns text as the JSON writer's escape_string renders it, so that white space and control
// characters in FAIL lines stay visible.
std::string quoted(std::string_view text) {
    std::string out;
    webshell::json::escape_string(out, text);
    return out;
}

// The URL API's view of a parsed URL (the getters of the URL class).
std::string api_field(const url::Url& u, std::string_view field) {
    // The port is empty text when the URL has no port.
    auto port_text = [&]() { return u.port() ? std::to_string(*u.port()) : std::string(); };
    if (field == "href") return u.href();
    if (field == "origin") return u.origin().serialize();
    if (field == "protocol") return std::string(u.scheme()) + ":";
    if (field == "username") return std::string(u.username());
    if (field == "password") return std::string(u.password());
    // Only hostname leaves the port out; host adds ":port" only when both a host and a port exist,
    // so host "a.com" with port 8080 gives "a.com:8080".
    if (field == "hostname") return std::string(u.host().value_or(""));
    if (field == "host") {
        std::string host(u.host().value_or(""));
        if (u.host() && u.port()) host += ":" + port_text();
        return host;
    }
    if (field == "port") return port_text();
    if (field == "pathname") return std::string(u.path());
    // An absent query and an empty one both give empty text, so an input ending in a bare "?" has
    // search "", as the URL API reports it; hash works the same way.
    if (field == "search") {
        auto q = u.query();
        return (q && !q->empty()) ? "?" + std::string(*q) : std::string();
    }
    if (field == "hash") {
        auto f = u.fragment();
        return (f && !f->empty()) ? "#" + std::string(*f) : std::string();
    }
    return {};
}

// Only fields that a case gives as strings are compared; any field left out is skipped.
constexpr const char* kFields[] = {"href",     "origin", "protocol", "username", "password", "host",
                                   "hostname", "port",   "pathname", "search",   "hash"};

}  // namespace

int main(int argc, char** argv) {
    const char* file = nullptr;
    bool report = false;
    // Exactly one file argument is accepted: a second one clears file and stops the loop, which
    // leads to the usage message.
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--report") {
            report = true;
        } else if (file == nullptr) {
            file = argv[i];
        } else {
            file = nullptr;
            break;
        }
    }
    if (file == nullptr) {
        std::cerr << "usage: url-conformance FILE [--report]\n";
        return 2;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::cerr << "url-conformance: cannot read " << file << "\n";
        return 2;
    }
    std::stringstream text;
    text << in.rdbuf();
    auto doc = drivers::json::read(text.str());
    if (!doc || doc->array() == nullptr) {
        std::cerr << "url-conformance: " << file << " is not a JSON array"
                  << (doc ? std::string() : ": " + doc.error()) << "\n";
        return 2;
    }

    std::size_t passed = 0;
    std::size_t failed = 0;
    for (const auto& item : *doc->array()) {
        // Only plain strings are treated as comments. Any other non-object has no members, so it
        // is counted as a malformed case.
        if (item.string() != nullptr) continue;  // a comment
        const auto* input = item.member("input");
        const auto* base = item.member("base");
        if (input == nullptr || input->string() == nullptr) {
            std::cout << "FAIL malformed case (no input string)\n";
            ++failed;
            continue;
        }
        const auto* failure = item.member("failure");
        // Only a literal true expects failure; a missing member or any other value expects
        // success.
        const bool expect_failure =
            failure != nullptr && failure->boolean() != nullptr && *failure->boolean();

        // The label shows both inputs escaped, with a missing or non-string base shown as null.
        std::string label = "input " + quoted(*input->string()) + " base " +
                            (base != nullptr && base->string() != nullptr ? quoted(*base->string())
                                                                          : std::string("null"));
        std::optional<url::Url> parsed_base;
        bool base_failed = false;
        if (base != nullptr && base->string() != nullptr) {
            auto b = url::parse(*base->string());
            if (b) {
                parsed_base = std::move(*b);
            } else {
                base_failed = true;
            }
        }
        // result starts as an error, so a base that fails to parse leaves the case failed without
        // the input being parsed.
        std::expected<url::Url, url::ParseError> result =
            std::unexpected(url::ParseError{url::ParseError::Kind::MissingSchemeNonRelativeUrl});
        // With no base string, the input is parsed with a null base and must stand on its own.
        if (!base_failed)
            result = url::parse(*input->string(), parsed_base ? &*parsed_base : nullptr);

        std::vector<std::string> problems;
        // An expected failure passes as soon as parsing fails; none of the fields are compared.
        if (expect_failure) {
            if (result) problems.push_back("expected failure, got " + quoted(result->href()));
        } else if (!result) {
            problems.push_back(base_failed
                                   ? std::string("the base did not parse")
                                   : "failed: " + std::string(result.error().description()));
        } else {
            // Each field given as a string is compared in turn, and every mismatch is listed, not
            // only the first.
            for (const char* field : kFields) {
                const auto* want = item.member(field);
                if (want == nullptr || want->string() == nullptr) continue;
                std::string got = api_field(*result, field);
                if (got != *want->string()) {
                    problems.push_back(std::string(field) + " " + quoted(got) + " expected " +
                                       quoted(*want->string()));
                }
            }
        }
        if (problems.empty()) {
            ++passed;
        } else {
            ++failed;
            std::cout << "FAIL " << label << "\n";
            for (const auto& p : problems) std::cout << "  " << p << "\n";
        }
    }
    std::cout << passed << " passed, " << failed << " failed\n";
    // With --report the run exits 0 even when cases failed, so only the printed summary shows the
    // failures.
    return (failed == 0 || report) ? 0 : 1;
}
