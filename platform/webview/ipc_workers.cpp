#include "platform/webview/ipc_workers.hpp"

#include <sched.h>

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "platform/json/reader.hpp"
#include "platform/runtime/fatal.hpp"
#include "platform/webview/ipc_pages.hpp"
#include "platform/webview/main_thread.hpp"

namespace webshell::webview::ipc {

std::string dropped(std::string_view key) {
    return app::about_command(key, " was dropped: the page that made the call has gone");
}

namespace {

// A failure of command code on a worker ends the application as one on the
// main thread would: its loop stops and `Builder::run` raises it again.
void fail_application(const std::shared_ptr<app::detail::AppCore>& core,
                      std::exception_ptr error) noexcept {
    try {
        std::weak_ptr<app::detail::AppCore> weak = core;
        run_on_main([weak, error] {
            if (auto c = weak.lock()) c->fail(error);
        });
    } catch (...) {
        // Out of memory while reporting: nothing better to do than go on.
    }
}

}  // namespace

std::atomic<std::uint64_t> body_bytes_read{0};

bool read_small_body(Admitted& work, std::size_t max) {
    if (!work.body) return true;
    for (;;) {
        const std::size_t at = work.head.size();
        if (at > max) return false;
        gssize got = 0;
        work.head.resize_and_overwrite(at + 16 * 1024, [&](char* p, std::size_t) {
            got = g_input_stream_read(work.body.get(), p + at, 16 * 1024, nullptr, nullptr);
            return at + static_cast<std::size_t>(std::max<gssize>(got, 0));
        });
        if (got < 0) return false;  // the worker reports the error
        body_bytes_read += static_cast<std::uint64_t>(got);
        if (got == 0) break;
    }
    work.body.reset();
    return true;
}

void run_call(Admitted& work) noexcept {
    try {
        if (work.page && (work.page->gone || work.page->generation != work.generation)) {
            work.resolver.reject(dropped(work.key));
            return;
        }
        GInputStream* body = work.body.get();
        std::size_t head_pos = 0;
        json::Source source = [body, &work, &head_pos](
                                  char* buf,
                                  std::size_t n) -> std::expected<std::size_t, std::string> {
            if (work.joined) return work.joined->read(buf, n);
            if (head_pos < work.head.size()) {
                const std::size_t k = std::min(n, work.head.size() - head_pos);
                std::copy_n(work.head.data() + head_pos, k, buf);
                head_pos += k;
                return k;
            }
            if (!body) return std::size_t(0);
            GUniquePtr<GError> error;
            const gssize got = g_input_stream_read(body, buf, n, nullptr, out(error));
            if (got < 0) {
                std::string m = "the request body could not be read: ";
                m += error ? error->message : "unknown error";
                return std::unexpected(std::move(m));
            }
            body_bytes_read += static_cast<std::uint64_t>(got);
            return static_cast<std::size_t>(got);
        };
        auto arguments = app::read_arguments(work.key, work.format, source);
        // The body stream is the engine's, like the request it came from: its
        // last reference goes on the main thread, as the request's does.
        if (work.body && !on_main_thread())
            run_on_main([b = std::move(work.body)]() mutable { b.reset(); });
        work.body.reset();
        work.joined.reset();
        if (!arguments) {
            work.resolver.reject(arguments.error());
            return;
        }
        app::App application(work.core);
        app::Invoke call(work.key, std::move(*arguments), std::move(work.site),
                         std::move(work.grant), std::move(work.resolver));
        app::deliver(application, std::move(call));
    } catch (const rt::FatalError&) {
        // The fatal-error hook has reported it on this thread.
        fail_application(work.core, std::current_exception());
    } catch (const std::exception& e) {
        // Anything else that escapes command code is a fatal error too.
        try {
            rt::fatal(std::string("command ") + work.key + " failed: " + e.what());
        } catch (...) {
            fail_application(work.core, std::current_exception());
        }
    } catch (...) {
        try {
            rt::fatal(std::string("command ") + work.key + " failed");
        } catch (...) {
            fail_application(work.core, std::current_exception());
        }
    }
}

namespace {

void pool_entry(gpointer data, gpointer) noexcept {
    std::unique_ptr<Admitted> work(static_cast<Admitted*>(data));
    rt::set_thread_name("ipc-worker");
    run_call(*work);
    // The application's last reference must not go on a worker: its engine's
    // objects belong to the main thread.
    std::shared_ptr<app::detail::AppCore> core = std::move(work->core);
    work.reset();
    try {
        run_on_main([core = std::move(core)]() mutable { core.reset(); });
    } catch (...) {
        // Out of memory: the reference goes here after all.
    }
}

// A bulk worker yields to the rest of the process without running slower: it
// is scheduled as batch work, which never preempts a running thread when it
// wakes and which the scheduler mildly disfavours, so the main thread, the
// quick lane and the engine's processes are not held up behind slow calls
// (those also have only half the cores). Its share of a busy core is not
// lowered: at nice 10 a large get, which the page waits on, had a tenth of
// the share of any other busy thread on its core, the engine's own included.
void bulk_entry(gpointer data, gpointer user) noexcept {
    thread_local bool batch = false;
    if (!batch) {
        // A failure leaves the worker scheduled as usual; nothing else changes.
        const sched_param normal{};
        (void)::sched_setscheduler(0, SCHED_BATCH, &normal);
        batch = true;
    }
    pool_entry(data, user);
}

// The workers that read and run admitted calls, shared by every application of
// the process: the bulk lane, and the quick lane that bulk calls never hold.
// The bulk lane's threads are its own (an exclusive pool), so their batch
// scheduling never passes to another pool's work. They are half the cores: with
// slow calls on every core, the engine's own processes, which hand the calls
// over and carry the answers, fell behind and cheap calls waited for them.
GThreadPool* workers(app::Lane lane) {
    static GThreadPool* bulk = [] {
        const unsigned n = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u);
        return g_thread_pool_new(bulk_entry, nullptr, static_cast<gint>(n), TRUE, nullptr);
    }();
    static GThreadPool* quick = g_thread_pool_new(pool_entry, nullptr, 2, FALSE, nullptr);
    return lane == app::Lane::Bulk ? bulk : quick;
}

}  // namespace

void start_on_worker(app::Lane lane, std::unique_ptr<Admitted> work) {
    GUniquePtr<GError> error;
    if (g_thread_pool_push(workers(lane), work.get(), out(error))) {
        (void)work.release();  // the worker owns it now
        return;
    }
    std::string m = app::about_command(work->key, " could not be started: ");
    m += error ? error->message : "no worker thread";
    work->resolver.reject(m);
}

}  // namespace webshell::webview::ipc
