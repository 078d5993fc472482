// The command table: the shell's own commands, tested in order.
#include "src/shell/dispatch.hpp"

#include <string_view>

#include "platform/app/invoke.hpp"
#include "platform/json/writer.hpp"
#include "platform/runtime/shared_runtime.hpp"
#include "src/app_lock/app_lock.hpp"
#include "src/commands/commands.hpp"
#include "src/native_store/records.hpp"
#include "src/shell/startup.hpp"
#include "src/shell/state.hpp"

namespace tarvex::shell {

namespace {

using webshell::app::Invoke;

void answer_text(Invoke& call, const std::expected<std::string, std::string>& result) {
    if (!result) return call.reject(result.error());
    std::string out;
    webshell::json::escape_string(out, *result);
    call.resolve_json(std::move(out));
}

void answer_void(Invoke& call, const std::expected<void, std::string>& result) {
    if (result) {
        call.resolve_json("null");
    } else {
        call.reject(result.error());
    }
}

// Rows 1 to 9: decoded and run within the call.
void queue_put(Invoke& call, const webshell::app::App& app) {
    auto key = call.arg_string("key");
    if (!key) return call.reject(key.error());
    auto kind = call.arg_string("kind");
    if (!kind) return call.reject(kind.error());
    auto payload = call.arg_bytes("payload");
    if (!payload) return call.reject(payload.error());
    answer_void(call,
                commands::queue_put(app, std::move(*key), std::move(*kind), std::move(*payload)));
}

void queue_list(Invoke& call, const webshell::app::App& app) {
    auto kind = call.arg_optional_string("kind");
    if (!kind) return call.reject(kind.error());
    auto entries = commands::queue_list(app, std::move(*kind));
    if (!entries) return call.reject(entries.error());
    std::string out = "[";
    for (std::size_t i = 0; i < entries->size(); ++i) {
        if (i) out.push_back(',');
        native_store::append_entry(out, (*entries)[i]);
    }
    out.push_back(']');
    call.resolve_json(std::move(out));
}

void queue_get(Invoke& call, const webshell::app::App& app) {
    auto key = call.arg_string("key");
    if (!key) return call.reject(key.error());
    auto entry = commands::queue_get(app, *key);
    if (!entry) return call.reject(entry.error());
    if (!*entry) return call.resolve_json("null");
    call.resolve_json(native_store::encode_entry(**entry));
}

void queue_remove(Invoke& call, const webshell::app::App& app) {
    auto key = call.arg_string("key");
    if (!key) return call.reject(key.error());
    answer_void(call, commands::queue_remove(app, *key));
}

void queue_stats(Invoke& call, const webshell::app::App& app) {
    auto stats = commands::queue_stats(app);
    if (!stats) return call.reject(stats.error());
    call.resolve_json(native_store::encode_stats(*stats));
}

void report_probe(Invoke& call) {
    auto result = call.arg_string("result");
    if (!result) return call.reject(result.error());
    commands::report_probe(*result);
}

// Rows 10 and 11: handed to the task runtime as one task each.
void app_lock_status(Invoke&& call) {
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
                                                         outcome.error().description())
                        .to_json());
            }
        });
}

void app_lock_authenticate(Invoke&& call) {
    auto shared = std::make_shared<Invoke>(std::move(call));
    webshell::rt::shared_runtime().spawn<app_lock::Verdict>(
        "app_lock_authenticate",
        [shared](webshell::rt::Reply<app_lock::Verdict> reply) {
            // The window first, then the reason, decoded inside the task.
            auto window = shared->arg_window();
            if (!window) return reply(std::unexpected(window.error()));
            auto reason = shared->arg_string("reason");
            if (!reason) return reply(std::unexpected(reason.error()));
            app_lock::app_lock_authenticate(
                webshell::rt::shared_runtime(), window->native_ref(), *reason,
                [reply = std::move(reply)](app_lock::Verdict verdict) mutable {
                    reply(std::move(verdict));
                });
        },
        [shared](webshell::rt::Outcome<app_lock::Verdict> outcome) {
            if (!outcome) {
                return shared->reject("The prompt could not run: " + outcome.error().description());
            }
            if (!*outcome) return shared->reject(outcome->error());
            shared->resolve_json(**outcome ? "true" : "false");
        });
}

}  // namespace

bool dispatch_command(Invoke& call) {
    const std::string_view name = call.command();
    if (name == "queue_put" || name == "queue_list" || name == "queue_get" ||
        name == "queue_remove" || name == "queue_stats" || name == "queue_location" ||
        name == "native_capabilities" || name == "server_url") {
        auto app = call.arg_app();
        if (!app) {
            call.reject(app.error());
            return true;
        }
        if (name == "queue_put") {
            queue_put(call, *app);
        } else if (name == "queue_list") {
            queue_list(call, *app);
        } else if (name == "queue_get") {
            queue_get(call, *app);
        } else if (name == "queue_remove") {
            queue_remove(call, *app);
        } else if (name == "queue_stats") {
            queue_stats(call, *app);
        } else if (name == "queue_location") {
            answer_text(call, commands::queue_location(*app));
        } else if (name == "native_capabilities") {
            call.resolve_json(commands::native_capabilities(*app).json());
        } else {
            answer_text(call, commands::server_url(*app));
        }
        return true;
    }
    if (name == "report_probe") {
        report_probe(call);
        return true;
    }
    if (name == "app_lock_status") {
        app_lock_status(std::move(call));
        return true;
    }
    if (name == "app_lock_authenticate") {
        app_lock_authenticate(std::move(call));
        return true;
    }
    return false;
}

webshell::app::Builder& wire(webshell::app::Builder& builder) {
    builder.emplace<LoadedPluginsLock>();
    builder.invoke_handler(&dispatch_command);
    return builder;
}

}  // namespace tarvex::shell
