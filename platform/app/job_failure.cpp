/*
 * Builds one line for a task's job failure: the task name, then either cancellation or a fatal
 * error with its message escaped as a JSON string.
 */
#include "platform/app/job_failure.hpp"

#include "platform/json/writer.hpp"

namespace webshell::app {

std::string describe(const rt::JobFailure& failure) {
    std::string text = "job of task ";
    text += failure.task();
    if (failure.kind() == rt::JobFailure::Kind::Cancelled) {
        text += " was cancelled by the task runtime";
        return text;
    }
    text += " failed with a fatal error";
    // A fatal failure without a message ends right after "fatal error".
    if (const auto& message = failure.message()) {
        text += ": ";
        json::escape_string(text, *message);
    }
    return text;
}

}  // namespace webshell::app
