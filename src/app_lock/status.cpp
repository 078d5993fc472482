/*
 * Serialises an AppLockStatus as one compact JSON object through a writer that appends to a
 * string; to_json returns that object as a new string.
 */
#include "src/app_lock/status.hpp"

namespace tarvex::app_lock {

void AppLockStatus::write(webshell::json::Writer& out) const {
    out.begin_object();
    out.key("available").boolean(available_);
    out.key("method").string(method_);
    out.key("reason");
    if (reason_) {
        out.string(*reason_);
    } else {
        out.null();
    }
    out.end_object();
}

std::string AppLockStatus::to_json() const {
    std::string text;
    webshell::json::Writer out(text);
    write(out);
    return text;
}

}  // namespace tarvex::app_lock
