#include "platform/runtime/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace webshell::rt {

namespace {
// GNU strerror_r returns a pointer that may or may not be the buffer; the XSI
// form returns an int. Both are handled so the code builds either way.
[[maybe_unused]] const char* pick(int rc, const char* buf) {
    return rc == 0 ? buf : nullptr;
}
[[maybe_unused]] const char* pick(const char* p, const char*) {
    return p;
}
}  // namespace

std::string os_error_text(int errnum) {
    char buf[256] = {};
    const char* text = pick(strerror_r(errnum, buf, sizeof buf), buf);
    std::string out = text ? text : "Unknown error";
    out += " (os error ";
    out += std::to_string(errnum);
    out += ")";
    return out;
}

std::string last_os_error_text() {
    return os_error_text(errno);
}

}  // namespace webshell::rt
