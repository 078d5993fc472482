// The application context: the single record an application hands to the
// platform when it runs. Everything in it is fixed when the program is built.
//
// Thread safety: the record is built on one thread and then owned by the
// platform; the assets object is immutable and may be used from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace webshell::acl {
class Authority;  // the access-control state (platform/acl)
}

namespace webshell::app {

// ---- Configuration record ---------------------------------------------------
// Members carry the platform's defaults; an application sets what it names.

struct WindowConfig {
    std::string label;
    std::string url;  // application-relative address
};

struct AssetProtocolConfig {
    bool enable = false;
    std::vector<std::string> scope;  // allowed paths
};

// How commands pass from a page to native code.
enum class Pattern { Brownfield, Isolation };

struct SecurityConfig {
    std::optional<std::string> csp;  // the built-in pages' policy, as one text
    std::optional<std::string> dev_csp;
    bool freeze_prototype = false;  // freeze Object.prototype in every page
    bool dangerous_disable_asset_csp_modification = false;
    AssetProtocolConfig asset_protocol;
    Pattern pattern = Pattern::Brownfield;
    std::vector<std::string> capabilities;
    std::optional<std::map<std::string, std::string>> headers;
};

struct AppConfig {
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    std::optional<std::string> tray_icon;
    bool macos_private_api = false;
    bool with_global_api = false;  // inject a global API object into every page
    bool enable_gtk_app_id = false;
};

struct BuildConfig {
    std::string frontend_dist;
    std::optional<std::string> dev_url;
    std::optional<std::string> runner;
    std::optional<std::string> before_dev_command;
    std::optional<std::string> before_build_command;
    std::optional<std::string> before_bundle_command;
    std::optional<std::vector<std::string>> features;
    bool remove_unused_commands = false;
    std::vector<std::string> additional_watch_folders;
};

enum class WebviewInstallMode { DownloadBootstrapper, EmbedBootstrapper, OfflineInstaller, Skip };

struct WindowsBundleConfig {
    WebviewInstallMode webview_install_mode = WebviewInstallMode::DownloadBootstrapper;
    bool silent = true;
};
struct LinuxBundleConfig {};
struct MacOsBundleConfig {};
struct IosBundleConfig {};
struct AndroidBundleConfig {};

struct BundleConfig {
    bool active = false;
    std::string targets = "all";
    bool create_updater_artifacts = false;
    std::optional<std::string> publisher, homepage, copyright, license, license_file, category,
        short_description, long_description;
    std::optional<std::vector<std::string>> resources, file_associations, external_bin;
    std::vector<std::string> icon;
    bool use_local_tools_dir = false;
    WindowsBundleConfig windows;
    LinuxBundleConfig linux;
    MacOsBundleConfig macos;
    IosBundleConfig ios;
    AndroidBundleConfig android;
};

struct Config {
    std::optional<std::string> schema;
    std::string product_name;
    std::string main_binary_name;
    std::string version;
    std::string identifier;  // bundle identifier, e.g. "org.example.app"
    AppConfig app;
    BuildConfig build;
    BundleConfig bundle;
    std::map<std::string, std::string> plugins;  // module configuration, by module id
};

// ---- Assets -----------------------------------------------------------------

enum class HashKind { Script, Style };

// One source expression of a content security policy, e.g. 'sha256-...'.
struct PolicyHash {
    HashKind kind;
    std::string_view source;
};

// The built-in pages, as the platform sees them.
class Assets {
  public:
    virtual ~Assets() = default;
    // Called once when the event loop is ready, before the setup step.
    virtual void setup() {}
    // The decoded page for an exact path ("/index.html"), or nullopt.
    virtual std::optional<std::vector<std::uint8_t>> get_page(std::string_view path) const = 0;
    // (path, stored bytes) in table order; the bytes stay as stored.
    virtual std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> stored_pages()
        const = 0;
    // The hashes that apply to the page: global ones first, then the page's own.
    virtual std::vector<PolicyHash> hashes_for(std::string_view path) const = 0;
};

// ---- Image, package information ---------------------------------------------

// 8-bit straight-alpha RGBA pixels, rows top to bottom; the pixels are referred
// to, not copied, and their length is not checked against the size.
struct Image {
    std::span<const std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// A semantic version (semver.org 2.0.0).
struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;    // pre-release identifiers
    std::vector<std::string> build;  // build metadata
    [[nodiscard]] static std::expected<SemVer, std::string> parse(std::string_view text);
    std::string text() const;
    bool operator==(const SemVer&) const = default;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string_view description;   // constant data
    std::string_view package_name;  // constant data
    // Printed below the options of --help (constant data; may be empty).
    std::string_view help_notes;
};

// ---- The context ------------------------------------------------------------

struct Context {
    Config config;
    std::unique_ptr<Assets> assets;
    std::optional<Image> default_window_icon;
    std::optional<std::vector<std::uint8_t>> app_icon;
    PackageInfo package_info;
    std::shared_ptr<acl::Authority> acl;
    std::optional<std::vector<std::string>> global_api_scripts;
};

}  // namespace webshell::app
