/*
 * Shapes the owner-verification prompt text and runs the status check and the authentication as
 * blocking-pool jobs on the runtime. The public operations wrap the per-platform calls in jobs and
 * hand them to the `detail` runners, which turn a job that did not finish into an answer: an
 * unavailable status or an error message. So `done` always gets a value, never the runtime's raw
 * failure.
 */
#include "src/app_lock/app_lock.hpp"

#include <utility>

#include "platform/app/job_failure.hpp"
#include "platform/text/utf8.hpp"
#include "src/app_lock/platform.hpp"

namespace tarvex::app_lock {

namespace text = webshell::text;

namespace {
constexpr std::size_t kMaxPromptChars = 120;
}  // namespace

// Counts Unicode scalars, not bytes; a sequence that does not decode is kept as its raw bytes and
// counted as one.
std::string prompt_text(std::string_view reason) {
    std::string out;
    std::size_t chars = 0;
    bool space_pending = false;  // white space seen after a word
    for (std::size_t pos = 0; pos < reason.size();) {
        const text::Scalar c = text::next_scalar(reason, pos);
        const std::string_view bytes = reason.substr(pos, c.length);
        pos += c.length;
        if (c.valid && text::is_white_space(c.value)) {
            // White space before the first word sets nothing, and trailing white space is never
            // written, so " a  b " gives "a b".
            space_pending = !out.empty();
            continue;
        }
        if (space_pending) {
            // The cap is checked before the separating space as well, so when 120 scalars are
            // already written the next word and its space are both dropped and no trailing space
            // is left.
            if (chars == kMaxPromptChars) break;
            out += ' ';
            ++chars;
            space_pending = false;
        }
        if (chars == kMaxPromptChars) break;
        out += bytes;
        ++chars;
    }
    if (out.empty()) return "Unlock TARVEX";
    return out;
}

namespace detail {

void run_status_job(webshell::rt::Runtime& runtime, std::move_only_function<AppLockStatus()> job,
                    StatusDone done) {
    runtime.spawn_blocking<AppLockStatus>(
        "app_lock_status", std::move(job),
        [done = std::move(done)](webshell::rt::Outcome<AppLockStatus> outcome) mutable {
            if (outcome) {
                done(std::move(*outcome));
            } else {
                done(AppLockStatus::unavailable("The check could not run: " +
                                                webshell::app::describe(outcome.error())));
            }
        });
}

void run_authentication_job(webshell::rt::Runtime& runtime, std::move_only_function<Verdict()> job,
                            VerdictDone done) {
    runtime.spawn_blocking<Verdict>(
        "app_lock_authenticate", std::move(job),
        [done = std::move(done)](webshell::rt::Outcome<Verdict> outcome) mutable {
            if (outcome) {
                done(std::move(*outcome));
            } else {
                done(std::unexpected("The prompt could not run: " +
                                     webshell::app::describe(outcome.error())));
            }
        });
}

}  // namespace detail

void app_lock_status(webshell::rt::Runtime& runtime, StatusDone done) {
    detail::run_status_job(
        runtime, [] { return platform::status(); }, std::move(done));
}

Parent parent_of(webshell::app::NativeWindowRef window) {
    return platform::parent_of(window);
}

void app_lock_authenticate(webshell::rt::Runtime& runtime, Parent parent, std::string_view reason,
                           VerdictDone done) {
    std::string prompt = prompt_text(reason);
    // The job owns the prompt text and the parent; both are released when it
    // returns, before the answer.
    detail::run_authentication_job(
        runtime,
        [prompt = std::move(prompt), parent = std::move(parent)] {
            return platform::authenticate(prompt, parent);
        },
        std::move(done));
}

}  // namespace tarvex::app_lock
