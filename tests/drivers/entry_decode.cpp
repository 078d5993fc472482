// entry-decode FILE...: runs the queue's entry reader on each file's bytes and
// prints one line per file, in order: "accepted <compact entry text>" or
// "refused". A file that cannot be read is reported on standard error and makes
// the exit status 2; the other files are still decoded.
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "platform/runtime/os_error.hpp"
#include "src/native_store/records.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: entry-decode FILE...\n";
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::cerr << "entry-decode: " << argv[i] << ": " << webshell::rt::os_error_text(errno)
                      << "\n";
            status = 2;
            continue;
        }
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        if (auto entry = tarvex::native_store::decode_entry(bytes)) {
            std::cout << "accepted " << tarvex::native_store::encode_entry(*entry) << "\n";
        } else {
            std::cout << "refused\n";
        }
    }
    return status;
}
