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
#include "src/app_lock/platform.hpp"
#include "src/app_lock/status.hpp"
#include "src/app_lock/variant.hpp"

namespace tarvex::app_lock {

using Verdict = std::expected<bool, std::string>;  // true: the owner was verified
using StatusDone = std::move_only_function<void(AppLockStatus)>;
using VerdictDone = std::move_only_function<void(Verdict)>;

// Completes with the per-platform status; never fails.
void app_lock_status(webshell::rt::Runtime& runtime, StatusDone done);

// What the prompt needs of the calling window (the per-platform part's
// `Parent`): on the Linux desktop a reference to the window, to parent the
// prompt to; on a phone nothing.
using Parent = platform::Parent;

// Takes what the prompt needs of `window`, the calling window's native
// object. Main thread only: the window lives there and is destroyed there, so
// its native object can be read and referenced safely nowhere else.
Parent parent_of(webshell::app::NativeWindowRef window);

// Completes with the verdict for a prompt made from `reason` over the calling
// window that `parent` holds, or fails with an English message. The
// authentication job owns `parent` and lets it go when it returns.
void app_lock_authenticate(webshell::rt::Runtime& runtime, Parent parent, std::string_view reason,
                           VerdictDone done);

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
