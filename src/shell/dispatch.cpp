// The command table: the shell's own commands, one row each, tested in order.
#include "src/shell/dispatch.hpp"

#include <string_view>

#include "platform/app/data_dir.hpp"
#include "platform/app/invoke.hpp"
#include "platform/app/job_failure.hpp"
#include "platform/json/writer.hpp"
#include "platform/runtime/shared_runtime.hpp"
#include "platform/webview/main_thread.hpp"
#include "src/app_lock/app_lock.hpp"
#include "src/commands/commands.hpp"
#include "src/commands/state.hpp"
#include "src/native_store/records.hpp"
#include "src/shell/startup.hpp"

namespace tarvex::shell {

namespace {

using webshell::app::App;
using webshell::app::Invoke;

void answer_text(Invoke& call, const std::expected<std::string, std::string>& result) {
    if (!result) return call.reject(result.error());
    std::string out;
    webshell::json::escape_string(out, *result);
    call.resolve_json(std::move(out));
}

// The platform's data directory for this application, asked anew at every
// queue command.
[[nodiscard]] commands::DataDir data_dir_of(const App& app) {
    return webshell::app::data_dir(app.config().identifier);
}

void answer_void(Invoke& call, const std::expected<void, std::string>& result) {
    if (result) {
        call.resolve_json("null");
    } else {
        call.reject(result.error());
    }
}

// The rows decoded and run within the call, in the order of the table.
void queue_put(Invoke& call, const App& app) {
    auto key = call.arg_string("key");
    if (!key) return call.reject(key.error());
    auto kind = call.arg_string("kind");
    if (!kind) return call.reject(kind.error());
    auto payload = call.arg_bytes("payload");
    if (!payload) return call.reject(payload.error());
    answer_void(call, commands::queue_put(data_dir_of(app), std::move(*key), std::move(*kind),
                                          std::move(*payload)));
}

// Answers with this much payload or more go with their payloads as bytes:
// the page receives the same arrays of numbers, at a quarter of the size.
constexpr std::size_t kBytesAnswer = 64 * 1024;

// Answers entries with their payloads as parts: the entries as JSON with
// null for each payload, then the payloads. `list` makes it an array.
void answer_entries_as_parts(Invoke& call, std::vector<native_store::QueueEntry> entries,
                             bool list) {
    std::string header;
    webshell::json::Writer w(header);
    w.begin_array();
    if (list) w.begin_array();
    for (const auto& e : entries) {
        w.begin_object().key("key").string(e.key).key("kind").string(e.kind);
        w.key("payload").null().end_object();
    }
    if (list) w.end_array();
    w.begin_array();
    std::vector<std::vector<std::uint8_t>> parts;
    parts.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        w.begin_array().begin_array();
        if (list) w.uint(i);
        w.string("payload").end_array().uint(entries[i].payload.size()).end_array();
        parts.push_back(std::move(entries[i].payload));
    }
    w.end_array().end_array();
    call.resolve_parts(std::move(header), std::move(parts));
}

std::size_t payload_bytes(const std::vector<native_store::QueueEntry>& entries) {
    std::size_t n = 0;
    for (const auto& e : entries) n += e.payload.size();
    return n;
}

void queue_list(Invoke& call, const App& app) {
    auto kind = call.arg_optional_string("kind");
    if (!kind) return call.reject(kind.error());
    auto entries = commands::queue_list(data_dir_of(app), std::move(*kind));
    if (!entries) return call.reject(entries.error());
    if (payload_bytes(*entries) >= kBytesAnswer)
        return answer_entries_as_parts(call, std::move(*entries), true);
    std::string out = "[";
    for (std::size_t i = 0; i < entries->size(); ++i) {
        if (i) out.push_back(',');
        native_store::append_entry(out, (*entries)[i]);
    }
    out.push_back(']');
    call.resolve_json(std::move(out));
}

void queue_get(Invoke& call, const App& app) {
    auto key = call.arg_string("key");
    if (!key) return call.reject(key.error());
    auto entry = commands::queue_get(data_dir_of(app), *key);
    if (!entry) return call.reject(entry.error());
    if (!*entry) return call.resolve_json("null");
    if ((*entry)->payload.size() >= kBytesAnswer) {
        std::vector<native_store::QueueEntry> one;
        one.push_back(std::move(**entry));
        return answer_entries_as_parts(call, std::move(one), false);
    }
    call.resolve_json(native_store::encode_entry(**entry));
}

void queue_remove(Invoke& call, const App& app) {
    auto key = call.arg_string("key");
    if (!key) return call.reject(key.error());
    answer_void(call, commands::queue_remove(data_dir_of(app), *key));
}

void queue_stats(Invoke& call, const App& app) {
    auto stats = commands::queue_stats(data_dir_of(app));
    if (!stats) return call.reject(stats.error());
    call.resolve_json(native_store::encode_stats(*stats));
}

void report_probe(Invoke& call) {
    auto result = call.arg_string("result");
    if (!result) return call.reject(result.error());
    commands::report_probe(*result);
}

// The task rows: the whole call is handed to the task runtime as one task.
void app_lock_status(Invoke& call) {
    auto resolver = std::make_shared<webshell::app::Resolver>(call.take_resolver());
    webshell::rt::shared_runtime().spawn<app_lock::AppLockStatus>(
        "app_lock_status",
        [](webshell::rt::Reply<app_lock::AppLockStatus> reply) {
            app_lock::app_lock_status(
                webshell::rt::shared_runtime(),
                [reply = std::move(reply)](app_lock::AppLockStatus status) mutable {
                    reply(std::move(status));
                });
        },
        [resolver](webshell::rt::Outcome<app_lock::AppLockStatus> outcome) {
            if (outcome) {
                resolver->resolve_json(outcome->to_json());
            } else {
                resolver->resolve_json(
                    app_lock::AppLockStatus::unavailable("The check could not run: " +
                                                         webshell::app::describe(outcome.error()))
                        .to_json());
            }
        });
}

// The calling window as the authentication needs it: what the prompt needs
// of the window, or the window argument's error.
using CallingWindow = std::expected<app_lock::Parent, std::string>;

// Main thread only: the window's native object is read and referenced where
// the window is destroyed, never on a worker while it goes.
[[nodiscard]] CallingWindow resolve_window(const Invoke& call) {
    auto window = call.arg_window();
    if (!window) return std::unexpected(window.error());
    if (!window->is_open())
        return std::unexpected(call.invalid_argument("window", "the window has closed"));
    return app_lock::parent_of(window->native_ref());
}

void spawn_authentication(std::shared_ptr<Invoke> shared, CallingWindow window) {
    webshell::rt::shared_runtime().spawn<app_lock::Verdict>(
        "app_lock_authenticate",
        [shared, window = std::move(window)](webshell::rt::Reply<app_lock::Verdict> reply) mutable {
            // The window's error first (it was resolved before the task),
            // then the reason, decoded inside the task.
            if (!window) return reply(std::unexpected(window.error()));
            auto reason = shared->arg_string("reason");
            if (!reason) return reply(std::unexpected(reason.error()));
            app_lock::app_lock_authenticate(
                webshell::rt::shared_runtime(), std::move(*window), *reason,
                [reply = std::move(reply)](app_lock::Verdict verdict) mutable {
                    reply(std::move(verdict));
                });
        },
        [shared](webshell::rt::Outcome<app_lock::Verdict> outcome) {
            if (!outcome) {
                return shared->reject("The prompt could not run: " +
                                      webshell::app::describe(outcome.error()));
            }
            if (!*outcome) return shared->reject(outcome->error());
            shared->resolve_json(**outcome ? "true" : "false");
        });
}

void app_lock_authenticate(Invoke& call) {
    auto shared = std::make_shared<Invoke>(std::move(call));
    // Without a window there is nothing to resolve: the task answers the
    // window's error.
    if (!shared->site().window) return spawn_authentication(shared, resolve_window(*shared));
    // The call arrives on a worker: the window is resolved on the main
    // thread before the task starts. A call let go there unanswered (out of
    // memory) is answered with the bridge's error when `shared` goes.
    webshell::webview::run_on_main([shared]() noexcept {
        try {
            spawn_authentication(shared, resolve_window(*shared));
        } catch (...) {
        }
    });
}

void queue_location(Invoke& call, const App& app) {
    answer_text(call, commands::queue_location(data_dir_of(app)));
}

void native_capabilities(Invoke& call, const App& app) {
    call.resolve_json(
        commands::native_capabilities(app.try_state<commands::LoadedPluginsLock>()).json());
}

void server_url(Invoke& call, const App& app) {
    answer_text(call, commands::server_url(app.state<commands::ServerUrl>()));
}

// A row whose body needs the application handle: the handle is decoded
// first, then the row's own arguments.
template <void (*Body)(Invoke&, const App&)>
void with_app(Invoke& call) {
    auto app = call.arg_app();
    if (!app) return call.reject(app.error());
    Body(call, *app);
}

using enum Decoding;
using Lane = webshell::app::Lane;

// The command table, in the order in which names are tested. Which rows the
// hosted app is granted is listed in hosted.cpp.
constexpr CommandRow kTable[] = {
    {"queue_put", Keyed, Lane::Bulk, &with_app<queue_put>},
    {"queue_list", Keyed, Lane::Bulk, &with_app<queue_list>},
    {"queue_get", Keyed, Lane::Bulk, &with_app<queue_get>},
    {"queue_remove", Keyed, Lane::Quick, &with_app<queue_remove>},
    {"queue_stats", None, Lane::Quick, &with_app<queue_stats>},
    {"queue_location", None, Lane::Main, &with_app<queue_location>},
    {"native_capabilities", None, Lane::Main, &with_app<native_capabilities>},
    {"server_url", None, Lane::Main, &with_app<server_url>},
    {"report_probe", Keyed, Lane::Bulk, &report_probe},
    {"app_lock_status", Ignored, Lane::Main, &app_lock_status},
    {"app_lock_authenticate", Keyed, Lane::Quick, &app_lock_authenticate},
};

}  // namespace

std::span<const CommandRow> command_table() {
    return kTable;
}

const CommandRow* find_command(std::string_view name) {
    for (const CommandRow& row : kTable) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

webshell::app::CommandTraits command_traits(std::string_view name) {
    const CommandRow* row = find_command(name);
    if (!row) return {};
    return {.lane = row->lane, .ignores_arguments = row->decoding == Ignored};
}

bool dispatch_command(Invoke& call) {
    const CommandRow* row = find_command(call.command());
    if (!row) return false;
    row->run(call);
    return true;
}

webshell::app::Builder& wire(webshell::app::Builder& builder) {
    builder.emplace<commands::LoadedPluginsLock>();
    builder.invoke_handler({&dispatch_command, &command_traits});
    return builder;
}

}  // namespace tarvex::shell
