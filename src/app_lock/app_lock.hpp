// The app lock: whether the device can verify its owner, and asking the owner
// to verify themselves with a prompt that says why.
//
// Both operations are asynchronous on the task runtime: each starts one job on
// the blocking pool and holds no thread while it waits. Their `done` is
// called exactly once, on a worker thread of the runtime; for a job that the
// runtime cancels, on the thread that started it (the runtime had shut down)
// or on the thread that shut the runtime down. A job that does not finish
// (cancelled by the runtime, or ended by a fatal error, which the fatal-error
// hook has reported) becomes the answer "The check could not run: …" or
// "The prompt could not run: …"; the process goes on.
//
// Thread safety: the module keeps nothing between calls and takes no lock;
// any thread may start operations, several at once, each with its own job.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/app/native_window.hpp"
#include "platform/runtime/tasks.hpp"
#include "src/app_lock/decoders.hpp"
#include "src/app_lock/status.hpp"
#include "src/app_lock/variant.hpp"

namespace tarvex::app_lock {

using Verdict = std::expected<bool, std::string>;  // true: the owner was verified
using StatusDone = std::move_only_function<void(AppLockStatus)>;
using VerdictDone = std::move_only_function<void(Verdict)>;

// Completes with the per-platform status; never fails.
void app_lock_status(webshell::rt::Runtime& runtime, StatusDone done);

// Completes with the verdict for a prompt made from `reason`, or fails with an
// English message. `window` is the calling window; the caller keeps it alive
// for the duration of this call (the operation takes what it needs of it).
void app_lock_authenticate(webshell::rt::Runtime& runtime, webshell::app::NativeWindowRef window,
                           std::string_view reason, VerdictDone done);

// The prompt text for `reason`: its words (split at runs of Unicode White_Space)
// joined by single spaces and cut to the first 120 Unicode scalar values;
// "Unlock TARVEX" when no word is left.
std::string prompt_text(std::string_view reason);

namespace detail {
// The operations' waiting and failure handling around any job (tests give
// them jobs that fail).
void run_status_job(webshell::rt::Runtime& runtime, std::move_only_function<AppLockStatus()> job,
                    StatusDone done);
void run_authentication_job(webshell::rt::Runtime& runtime, std::move_only_function<Verdict()> job,
                            VerdictDone done);
}  // namespace detail

}  // namespace tarvex::app_lock
