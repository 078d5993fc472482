// HTTP sign-in requests on the real engine: the engine's password dialog
// comes up only for the origin the window's policy allows, the
// application's own content; a frame of another origin cannot raise it, its
// request is cancelled with one log line, and the page runs on.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/url/url.hpp"
#include "tests/webview/test_app.hpp"

using namespace webshell;
using namespace webshell::test;

namespace {

HttpResponse sign_in(int status, const char* header) {
    return {status,
            "text/html",
            "<body>no entry</body>",
            {{header, "Basic realm=\"Webshell Test sign-in: enter your password\""}}};
}

// The engine's own dialog, which it shows inside the web view.
bool dialog_shown(WebKitWebView* view) {
    const GType dialog = g_type_from_name("WebKitAuthenticationDialog");
    if (!dialog) return false;
    std::vector<GtkWidget*> pending{GTK_WIDGET(view)};
    while (!pending.empty()) {
        GtkWidget* w = pending.back();
        pending.pop_back();
        if (G_TYPE_CHECK_INSTANCE_TYPE(w, dialog) && gtk_widget_get_visible(w)) return true;
        for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c))
            pending.push_back(c);
    }
    return false;
}

std::string origin_of(WebKitAuthenticationRequest* request) {
    WebKitSecurityOrigin* origin = webkit_authentication_request_get_security_origin(request);
    char* text = webkit_security_origin_to_string(origin);
    std::string out = text ? text : "";
    g_free(text);
    webkit_security_origin_unref(origin);
    return out;
}

// The requests the engine made (seen by an emission hook, before any
// handler), and those that reached its default handling after the window's
// own handler.
struct Seen {
    std::vector<std::string> asked, reached;
    std::vector<webview::GRef<WebKitAuthenticationRequest>> requests;
};

gboolean on_emitted(GSignalInvocationHint*, guint n, const GValue* values, gpointer data) noexcept {
    if (n < 2) return TRUE;
    auto* request = static_cast<WebKitAuthenticationRequest*>(g_value_get_object(&values[1]));
    static_cast<Seen*>(data)->asked.push_back(origin_of(request));
    return TRUE;  // stay connected
}

gboolean on_reached(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer data) noexcept {
    auto* seen = static_cast<Seen*>(data);
    seen->reached.push_back(origin_of(request));
    seen->requests.push_back(webview::add_ref(request));
    return FALSE;  // on to the engine's dialog
}

int ticks(WebKitWebView* view) {
    return std::atoi(eval_js(view, "String(window.ticks)").value_or("-1").c_str());
}

}  // namespace

TEST(Authentication, OnlyTheAllowedOriginRaisesTheSignInDialog) {
    TempHome home;
    HttpServer server, other;
    server.route("/page", {200,
                           "text/html",
                           "<!doctype html><body><script>window.ticks = 0;"
                           "setInterval(() => ticks++, 20);</script></body>",
                           {}});
    for (HttpServer* s : {&server, &other}) {
        s->route("/auth", sign_in(401, "WWW-Authenticate"));
        s->route("/proxy-auth", sign_in(407, "Proxy-Authenticate"));
    }
    const std::string own_origin = url::parse(server.url("/"))->origin().serialize();
    const std::string other_origin = url::parse(other.url("/"))->origin().serialize();
    enum class Outcome { Dialog, Cancelled, NotAsked };
    struct Case {
        const char* name;
        std::string frame;
        Outcome outcome;
    };
    const Case cases[] = {
        {"a frame of another origin", other.url("/auth"), Outcome::Cancelled},
        // A page's 407 is no proxy's: the engine asks nothing.
        {"a frame of another origin posing as a proxy", other.url("/proxy-auth"),
         Outcome::NotAsked},
        {"a frame of the server", server.url("/auth"), Outcome::Dialog},
    };

    auto ran = run_scenario(test_context(MapAssets{}), [&](app::App& a) {
        const url::Origin own = url::parse(server.url("/"))->origin();
        auto w = app::WindowBuilder(a, "main", app::WebviewUrl::external("about:blank"))
                     .on_navigation([&](const url::Url& t) {
                         return t.origin() == own || t.href() == "about:blank";
                     })
                     .build();
        ASSERT_TRUE(w) << w.error();
        WebKitWebView* view = view_of(*w);
        Seen seen;
        g_signal_connect(view, "authenticate", G_CALLBACK(on_reached), &seen);
        const guint signal = g_signal_lookup("authenticate", WEBKIT_TYPE_WEB_VIEW);
        const gulong hook = g_signal_add_emission_hook(signal, 0, on_emitted, &seen, nullptr);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            seen = {};
            webkit_web_view_load_uri(view, "about:blank");
            ASSERT_TRUE(wait_page(view, "about:blank"));
            webkit_web_view_load_uri(view, server.url("/page").c_str());
            ASSERT_TRUE(wait_page(view, server.url("/page")));
            testing::internal::CaptureStderr();
            ASSERT_TRUE(eval_js(view,
                                "window.__same = 'same document';"
                                "{const f = document.createElement('iframe'); f.id = 'f';"
                                "f.src = '" +
                                    c.frame + "'; document.body.append(f);}"));
            if (c.outcome == Outcome::Dialog) {
                // The engine's dialog, for the server's own origin.
                EXPECT_TRUE(run_until([&] { return dialog_shown(view); }, 60s));
                const std::string log = testing::internal::GetCapturedStderr();
                EXPECT_EQ(seen.reached, (std::vector<std::string>{own_origin}));
                EXPECT_EQ(log.find("sign-in"), std::string::npos) << log;
                for (auto& r : seen.requests) webkit_authentication_request_cancel(r.get());
                EXPECT_TRUE(run_until([&] { return !dialog_shown(view); }, 60s));
            } else {
                // Cancelled: asked, but never as far as the engine's dialog.
                const bool cancelled = c.outcome == Outcome::Cancelled;
                if (cancelled) {
                    EXPECT_TRUE(run_until([&] { return !seen.asked.empty(); }, 60s));
                } else {
                    EXPECT_TRUE(run_until([&] { return other.requested("/proxy-auth"); }, 60s));
                }
                run_for(500ms);
                const std::string log = testing::internal::GetCapturedStderr();
                EXPECT_EQ(seen.asked, cancelled ? std::vector<std::string>{other_origin}
                                                : std::vector<std::string>{});
                EXPECT_TRUE(seen.reached.empty());
                EXPECT_FALSE(dialog_shown(view));
                EXPECT_EQ(log, cancelled ? "Webshell Test: cancelled a sign-in request of " +
                                               other_origin +
                                               ": only the application's own pages may ask for a "
                                               "password\n"
                                         : std::string());
                const int before = ticks(view);
                run_for(300ms);
                EXPECT_GT(ticks(view), before) << "the page stopped running";
                EXPECT_EQ(*eval_js(view, "location.href + ' ' + window.__same"),
                          server.url("/page") + " same document");
            }
        }
        g_signal_remove_emission_hook(signal, hook);
    });
    EXPECT_TRUE(ran) << ran.error();
}

// The proxy the engine was set to use asks for its own password: that is
// the user's network, not a page, and its dialog comes up whatever the page.
TEST(Authentication, TheProxysOwnRequestIsShown) {
    TempHome home;
    HttpServer proxy;
    // Nothing listens there: only the proxy answers.
    const std::string page = "http://127.0.0.1:" + std::to_string(closed_port()) + "/page";
    proxy.route(page, sign_in(407, "Proxy-Authenticate"));
    auto ran = run_scenario(test_context(MapAssets{}), [&](app::App& a) {
        WebKitNetworkProxySettings* settings =
            webkit_network_proxy_settings_new(proxy.url("").c_str(), nullptr);
        webkit_network_session_set_proxy_settings(webview::Engine::of(a).network_session(),
                                                  WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
        webkit_network_proxy_settings_free(settings);
        auto w = app::WindowBuilder(a, "main", app::WebviewUrl::external("about:blank"))
                     .on_navigation([](const url::Url& t) { return t.href() == "about:blank"; })
                     .build();
        ASSERT_TRUE(w) << w.error();
        WebKitWebView* view = view_of(*w);
        Seen seen;
        g_signal_connect(view, "authenticate", G_CALLBACK(on_reached), &seen);
        ASSERT_TRUE(eval_js(view,
                            "{const f = document.createElement('iframe');"
                            "f.src = '" +
                                page + "'; document.body.append(f);}"));
        EXPECT_TRUE(run_until([&] { return dialog_shown(view); }, 60s));
        EXPECT_EQ(seen.reached.size(), 1u);
        for (auto& r : seen.requests) {
            EXPECT_TRUE(webkit_authentication_request_is_for_proxy(r.get()));
            webkit_authentication_request_cancel(r.get());
        }
    });
    EXPECT_TRUE(ran) << ran.error();
}
