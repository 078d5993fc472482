// Operating-system errors as text: the C library's description of the error
// number, then " (os error N)".
#pragma once

#include <string>

namespace webshell::rt {

std::string os_error_text(int errnum);
// The text for the calling thread's current errno.
std::string last_os_error_text();

}  // namespace webshell::rt
