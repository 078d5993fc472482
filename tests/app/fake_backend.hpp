// A backend of the test's own for the application handle: windows that
// are records, and modules whose start gives a chosen outcome. No engine.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/acl/manifest.hpp"
#include "platform/app/app.hpp"
#include "platform/app/backend.hpp"
#include "platform/app/module.hpp"
#include "platform/app/window.hpp"

namespace webshell::test {

// `close` only clears `open`. The record stays in `FakeBackend::windows`, and `native_ref` then
// reports a null handle.
struct FakeWindow final : app::detail::WindowBackend {
    app::NativeWindowRef native_ref() const override { return {open ? handle : nullptr}; }
    bool is_open() const override { return open; }
    void close() override { open = false; }
    void* handle = this;
    bool open = true;
};

struct FakeBackend final : app::detail::AppBackend {
    // Filters the recorded windows down to those still open, keeping build order.
    std::vector<std::shared_ptr<app::detail::WindowBackend>> open_windows() const override {
        std::vector<std::shared_ptr<app::detail::WindowBackend>> open;
        for (const auto& w : windows)
            if (w->open) open.push_back(w);
        return open;
    }
    // Returns the first open window with the label, so a closed window is never found.
    std::shared_ptr<app::detail::WindowBackend> find_window(std::string_view label) const override {
        for (const auto& w : windows)
            if (w->open && w->label == label) return w;
        return nullptr;
    }
    // The label "refused" is turned away before anything is recorded. Otherwise the window and its
    // spec are appended together, so `built[i]` describes `windows[i]`.
    [[nodiscard]] std::expected<app::Window, std::string> build_window(
        app::detail::WindowSpec spec) override {
        if (spec.label == "refused") return std::unexpected("refused by the backend");
        auto w = std::make_shared<FakeWindow>();
        w->label = spec.label;
        windows.push_back(w);
        built.push_back(std::move(spec));
        return app::Window(w);
    }
    std::vector<std::shared_ptr<FakeWindow>> windows;
    std::vector<app::detail::WindowSpec> built;
};

// `start` notes what `app.module(id)` returns at that moment, counts the call, and returns the
// outcome chosen at construction. The default outcome is success.
struct FakeModule final : app::Module {
    // `starts` counts the calls of `start`; it outlives a refused module.
    FakeModule(std::string id, int& starts, std::expected<void, std::string> start_result = {})
        : id_(std::move(id)), start_result_(std::move(start_result)), starts_(starts) {}
    std::string_view id() const override { return id_; }
    const acl::Manifest& manifest() const override { return manifest_; }
    [[nodiscard]] std::expected<void, std::string> start(app::App& app) override {
        started_with = app.module(id_);  // not yet in service while it starts
        ++starts_;
        return start_result_;
    }
    // Claims no invocation, so routing always passes this module by.
    bool handle(app::Invoke&) override { return false; }

    std::string id_;
    std::expected<void, std::string> start_result_;
    acl::Manifest manifest_;
    app::Module* started_with = nullptr;
    // This refers to the caller's counter, which must stay alive for as long as `start` can be
    // called.
    int& starts_;
};

}  // namespace webshell::test
