// server-resolve: reads one candidate address per line on standard input, a
// JSON string (so that white space and control characters survive) or the line
// <unset> for an absent value, and prints per line what `server::resolve`
// (emulator host allowed, no fallback) gives for it:
//   {"ok":"<serialised address>","pattern":"<capability pattern>"}
//   {"err":"<message>"}
// A line that is neither form is reported on standard error; exit status 2.
#include <iostream>
#include <optional>
#include <string>

#include "platform/json/writer.hpp"
#include "src/server/server.hpp"
#include "tests/drivers/json_input.hpp"

int main() {
    std::string line;
    std::size_t number = 0;
    while (std::getline(std::cin, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::optional<std::string> candidate;
        if (line != "<unset>") {
            auto value = drivers::json::read(line);
            if (!value || value->string() == nullptr) {
                std::cerr << "server-resolve: line " << number
                          << " is neither a JSON string nor <unset>\n";
                return 2;
            }
            candidate = *value->string();
        }
        auto result = tarvex::server::resolve(candidate, std::nullopt);
        std::string out;
        webshell::json::Writer w(out);
        w.begin_object();
        if (result) {
            w.key("ok").string(result->href());
            w.key("pattern").string(tarvex::server::capability_pattern(*result));
        } else {
            w.key("err").string(result.error());
        }
        w.end_object();
        std::cout << out << '\n';
    }
    return 0;
}
