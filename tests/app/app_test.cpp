// The application handle over a backend of the test's own: what `App` serves
// itself (state, modules, capabilities) and what it forwards (windows).
#include "platform/app/app.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/acl/capability.hpp"
#include "platform/acl/manifest.hpp"
#include "platform/app/window.hpp"
#include "platform/runtime/fatal.hpp"
#include "tests/app/fake_backend.hpp"

namespace {

using namespace webshell;
using app::App;

using test::FakeBackend;
using test::FakeModule;

// Managed state the fixture seeds with 7; the first test writes 8 through `app` and reads it back
// through a second `App` over the same backend.
struct Counter {
    int value = 0;
};
// A type that is never put under management, so `try_state` gives null and `state` is fatal.
// Because it sits in the unnamed namespace, the fatal message names it "(anonymous
// namespace)::Missing".
struct Missing {};

class AppOverBackend : public ::testing::Test {
  protected:
    // `backend` is declared before `app`, so it is built first and `app` can take it. The state
    // and identifier are set on the backend after `app` exists, and the tests still see them
    // through `app`.
    AppOverBackend() : backend(std::make_shared<FakeBackend>()), app(backend) {
        backend->state.manage(Counter{7});
        backend->context.config.identifier = "org.example.app";
    }
    std::shared_ptr<FakeBackend> backend;
    App app;
};

TEST_F(AppOverBackend, ServesManagedStateAndMissingStateIsFatal) {
    EXPECT_EQ(app.try_state<Missing>(), nullptr);
    ASSERT_NE(app.try_state<Counter>(), nullptr);
    app.state<Counter>().value = 8;
    EXPECT_EQ(App(backend).state<Counter>().value, 8);  // one record behind every handle
    EXPECT_EQ(app.config().identifier, "org.example.app");

    // The current fatal hook is taken and a silent one is installed, so the expected fatal error
    // reaches the catch below as `rt::FatalError` without the hook reporting it. The previous hook
    // is restored so later tests are unaffected.
    rt::FatalHook previous = rt::take_hook();
    rt::set_hook([](const rt::FatalInfo&) {});  // quiet: the error is caught below
    std::string seen;
    try {
        // No `Missing` is under management, so `state` goes through the runtime's fatal path
        // instead of returning null the way `try_state` does.
        app.state<Missing>();
    } catch (const rt::FatalError& error) {
        seen = error.what();
    }
    rt::set_hook(previous);
    EXPECT_EQ(seen, "no state of type (anonymous namespace)::Missing is under management");
}

TEST_F(AppOverBackend, AddsModulesByNewIdentifierOnly) {
    int first_starts = 0;
    auto first = std::make_unique<FakeModule>("notification", first_starts);
    FakeModule* added = first.get();
    // A successful add starts the module exactly once. `started_with` stays null because
    // `module("notification")` does not yet find the module while its own `start` runs.
    ASSERT_TRUE(app.add_module(std::move(first)));
    EXPECT_EQ(first_starts, 1);
    EXPECT_EQ(added->started_with, nullptr);
    EXPECT_EQ(app.module("notification"), added);
    EXPECT_EQ(app.module("dialog"), nullptr);

    // Each case is a refused add. `error` is the exact message expected, and `starts` is how often
    // `start` ran: 0 when the module is refused before starting, 1 when `start` itself fails.
    struct Case {
        const char* id;  // null: no module
        std::expected<void, std::string> start_result;
        const char* error;
        int starts;  // a duplicate is refused before it starts
    } cases[] = {
        {nullptr, {}, "no module was given", 0},
        {"", {}, "a module needs an identifier", 0},
        {"notification",
         {},
         "a module with the identifier \"notification\" is already in service",
         0},
        {"fs", std::unexpected("no such directory"),
         "the module \"fs\" did not start: no such directory", 1},
    };
    for (const auto& c : cases) {
        int starts = 0;
        // A null `id` passes an empty `unique_ptr`, which is refused as "no module was given".
        auto result = app.add_module(
            c.id ? std::make_unique<FakeModule>(c.id, starts, c.start_result) : nullptr);
        ASSERT_FALSE(result) << c.error;
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(starts, c.starts) << c.error;
    }
    // The refused duplicate did not replace the first module. The "fs" module, whose `start` ran
    // but failed, is not in service.
    EXPECT_EQ(app.module("notification"), added);
    EXPECT_EQ(app.module("fs"), nullptr);
}

// The fixture never manages access-control state on the backend, so `add_capability` returns an
// error naming the capability instead of adding it.
TEST_F(AppOverBackend, CapabilityNeedsAccessControlState) {
    auto added = app.add_capability(acl::CapabilityBuilder("main-capability"));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(),
              "the application has no access-control state to add the capability "
              "\"main-capability\" to");
}

TEST_F(AppOverBackend, WindowsGoThroughTheBackend) {
    auto main = app::WindowBuilder(app, "main", app::WebviewUrl::app("index.html"))
                    .title("Main")
                    .size(640, 480)
                    .navigation_frames(app::NavigationFrames::EveryFrame)
                    .build();
    ASSERT_TRUE(main) << main.error();
    ASSERT_TRUE(
        app::WindowBuilder(app, "other", app::WebviewUrl::external("https://a.test/")).build());
    // `FakeBackend` refuses the label "refused". Its message reaches the caller unchanged, and
    // nothing is recorded in `built` or `windows`.
    auto refused = app::WindowBuilder(app, "refused", app::WebviewUrl::app("x.html")).build();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "refused by the backend");

    // Only the two accepted windows were recorded, in build order, each with the builder's
    // settings carried into its `WindowSpec`.
    ASSERT_EQ(backend->built.size(), 2u);
    const app::detail::WindowSpec& spec = backend->built[0];
    EXPECT_EQ(spec.label, "main");
    EXPECT_EQ(spec.url.kind, app::WebviewUrl::Kind::App);
    EXPECT_EQ(spec.url.value, "index.html");
    EXPECT_EQ(spec.title, "Main");
    EXPECT_EQ(spec.width, 640);
    EXPECT_EQ(spec.height, 480);
    EXPECT_EQ(spec.frames, app::NavigationFrames::EveryFrame);
    EXPECT_EQ(backend->built[1].url.kind, app::WebviewUrl::Kind::External);
    // "other" set no title, so its spec's title is empty.
    EXPECT_FALSE(backend->built[1].title);

    EXPECT_EQ(app.window_labels(), (std::vector<std::string>{"main", "other"}));
    auto found = app.window("main");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->label(), "main");
    EXPECT_EQ(found->webview_label(), "main");
    EXPECT_TRUE(found->is_open());
    // While open, the native handle is the `FakeWindow`'s own address, as `FakeWindow::handle`
    // defaults to `this`.
    EXPECT_EQ(found->native_ref().handle, backend->windows[0].get());

    // Closing through the builder's `Window` also shows through `found`, since both reach the same
    // `FakeWindow`. The closed window leaves `window()` and `window_labels()` because
    // `FakeBackend` lists only open windows.
    main->close();
    EXPECT_FALSE(found->is_open());
    EXPECT_EQ(found->native_ref().handle, nullptr);
    EXPECT_FALSE(app.window("main"));
    EXPECT_EQ(app.window_labels(), (std::vector<std::string>{"other"}));
}

}  // namespace
