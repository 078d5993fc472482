// The access-control state: the manifests and the resolved grants, and the
// access check that every command call from page script passes.
//
// Access check for a command key, window label, webview label and caller:
//   1. a command with any denied entry is refused, whoever calls;
//   2. a command with no allowed entry is refused;
//   3. the allowed entries are those whose origin kind matches the caller (own
//      pages only the application's own pages; a remote pattern only a caller
//      of that origin) and of which some webview pattern matches the webview
//      label or some window pattern matches the window label;
//   4. with no such entry the call is refused, otherwise admitted with them,
//      in list order.
// While the grants carry the app-manifest flag, the check covers the
// application's own (bare-named) commands too; without it those are admitted
// unchecked, as an application without a manifest has no rules for them.
//
// A refusal's text names the command and the permissions and default sets of
// its manifest that would allow it; it tells nothing about grants, windows or
// origins.
//
// Thread safety: every member function may be called from any thread at any
// time. `check` and the readers share one reader-writer lock, which
// `add_capability` takes exclusively while it appends; the manifests are
// never changed after construction, so `manifests()` needs no lock. Results
// are copies and stay valid whatever happens to the state later.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/acl/capability.hpp"
#include "platform/acl/grants.hpp"
#include "platform/acl/manifest.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/url/url.hpp"

namespace webshell::acl {

// Who makes a call, as the platform learns it from the engine (never from
// anything the page says): one of the application's own pages, served by the
// platform from its asset origin, or a page of a remote origin.
class Caller {
  public:
    static Caller own_pages() { return Caller(std::nullopt); }
    static Caller remote(url::Origin origin) { return Caller(std::move(origin)); }
    // The caller whose frame shows `page`.
    static Caller remote(const url::Url& page) { return Caller(page.origin()); }

    bool is_own_pages() const { return !origin_; }
    // The remote origin, or null for the application's own pages.
    const url::Origin* origin() const { return origin_ ? &*origin_ : nullptr; }

  private:
    explicit Caller(std::optional<url::Origin> origin) : origin_(std::move(origin)) {}
    std::optional<url::Origin> origin_;
};

class Authority {
  public:
    // `platform` is the running platform, against which permissions with a
    // platform list are filtered when capabilities are added.
    Authority(Manifests manifests, ResolvedGrants grants, Platform platform = build_platform());
    Authority(const Authority&) = delete;
    Authority& operator=(const Authority&) = delete;

    // The admitting entries, in list order, or the refusal text.
    [[nodiscard]] std::expected<std::vector<ResolvedCommand>, std::string> check(
        std::string_view command_key, std::string_view window, std::string_view webview,
        const Caller& caller) const;

    // Resolves the capability against the manifests and appends its entries
    // after the existing ones. A capability that cannot be resolved is an
    // error and adds nothing.
    [[nodiscard]] std::expected<void, std::string> add_capability(
        const CapabilityBuilder& capability);

    // The text a refused call of `command_key` receives.
    std::string refusal_text(std::string_view command_key) const;

    const Manifests& manifests() const { return manifests_; }
    Platform platform() const { return platform_; }
    // A copy of the grants as they stand.
    ResolvedGrants grants() const;
    // The scope values under `id` of the command scopes.
    std::optional<Scopes> command_scope(std::uint64_t id) const;
    // The scope values that apply to every command of `manifest`.
    std::optional<Scopes> global_scope(std::string_view manifest) const;

  private:
    const Manifests manifests_;
    const Platform platform_;
    mutable rt::SharedMutex mutex_;
    ResolvedGrants grants_ GUARDED_BY(mutex_);
};

}  // namespace webshell::acl
