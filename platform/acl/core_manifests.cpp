/*
 * Builds the built-in manifests: one per facility plus an umbrella manifest keyed "core". Each
 * facility manifest hands both of its command lists to `add_rule_permissions`. It then gets a
 * default set naming "allow-" plus `permission_stem` of each command in `in_default`, in array
 * order. The umbrella has no permissions, only a default set naming each facility's default set in
 * `kFacilities` order, so "core:default" expands through them one after another. Commands in
 * `others` stay out of every default set and must be granted by name.
 */
#include "platform/acl/core_manifests.hpp"

#include <array>
#include <string_view>

namespace webshell::acl {

namespace {

using Names = std::span<const std::string_view>;

// A facility: the commands its default set allows, in the set's order, and
// the commands it leaves out of the default set.
struct Facility {
    // Used both as the facility manifest's key and as the prefix of its entry in the umbrella's
    // default set.
    std::string_view identifier;
    Names in_default;
    Names others;
};

constexpr std::string_view kAppDefault[] = {
    "version",         "name",
    "shell_version",   "identifier",
    "bundle_type",     "register_listener",
    "remove_listener", "supports_multiple_windows",
};
// Commands of core:app that a capability must grant by name, since `core_manifests` leaves them
// out of the default set.
constexpr std::string_view kAppOthers[] = {
    "show",
    "hide",
    "set_theme",
    "default_window_icon",
    "set_dock_visible",
    "data_store_ids",
    "remove_data_store",
};

// core:event, core:image, core:path, core:resources, core:menu and core:tray have no `others`
// list, so their default sets cover every command they have.
constexpr std::string_view kEventDefault[] = {"listen", "unlisten", "emit", "emit_to"};

constexpr std::string_view kImageDefault[] = {"new", "from_bytes", "from_path", "rgba", "size"};

// The menu default set already includes changing commands such as set_text, set_enabled and
// set_icon, not only reads.
constexpr std::string_view kMenuDefault[] = {
    "new",
    "append",
    "prepend",
    "insert",
    "remove",
    "remove_at",
    "items",
    "get",
    "popup",
    "create_default",
    "set_as_app_menu",
    "set_as_window_menu",
    "text",
    "set_text",
    "is_enabled",
    "set_enabled",
    "set_accelerator",
    "set_as_windows_menu_for_nsapp",
    "set_as_help_menu_for_nsapp",
    "is_checked",
    "set_checked",
    "set_icon",
};

constexpr std::string_view kPathDefault[] = {
    "resolve_directory", "resolve", "normalize", "join",
    "dirname",           "extname", "basename",  "is_absolute",
};

// The only command of core:resources, and it is in the default set.
constexpr std::string_view kResourcesDefault[] = {"close"};

constexpr std::string_view kTrayDefault[] = {
    "new",
    "get_by_id",
    "remove_by_id",
    "set_icon",
    "set_menu",
    "set_tooltip",
    "set_title",
    "set_visible",
    "set_temp_dir_path",
    "set_icon_as_template",
    "set_icon_with_as_template",
    "set_show_menu_on_left_click",
};

// Of core:webview, only these four are in the default set; creating, resizing, closing and the
// other changes sit in kWebviewOthers.
constexpr std::string_view kWebviewDefault[] = {"get_all_webviews", "webview_position",
                                                "webview_size", "internal_toggle_devtools"};
constexpr std::string_view kWebviewOthers[] = {
    "create_webview",
    "create_webview_window",
    "set_webview_position",
    "set_webview_size",
    "set_webview_focus",
    "set_webview_zoom",
    "set_webview_background_color",
    "set_webview_auto_resize",
    "reparent",
    "print",
    "webview_close",
    "webview_show",
    "webview_hide",
    "clear_all_browsing_data",
};

// No set_ command of core:window is in this default list. Those, together with create, show, hide,
// close and destroy, are in kWindowOthers.
constexpr std::string_view kWindowDefault[] = {
    "get_all_windows",    "scale_factor",
    "inner_position",     "outer_position",
    "inner_size",         "outer_size",
    "is_fullscreen",      "is_minimized",
    "is_maximized",       "is_focused",
    "is_decorated",       "is_resizable",
    "is_maximizable",     "is_minimizable",
    "is_closable",        "is_visible",
    "is_enabled",         "title",
    "current_monitor",    "primary_monitor",
    "monitor_from_point", "available_monitors",
    "cursor_position",    "theme",
    "is_always_on_top",   "activity_name",
    "scene_identifier",   "internal_toggle_maximize",
};
constexpr std::string_view kWindowOthers[] = {
    "create",
    "center",
    "request_user_attention",
    "set_enabled",
    "set_resizable",
    "set_maximizable",
    "set_minimizable",
    "set_closable",
    "set_title",
    "maximize",
    "unmaximize",
    "toggle_maximize",
    "minimize",
    "unminimize",
    "show",
    "hide",
    "close",
    "destroy",
    "set_decorations",
    "set_shadow",
    "set_effects",
    "set_always_on_top",
    "set_always_on_bottom",
    "set_content_protected",
    "set_size",
    "set_min_size",
    "set_max_size",
    "set_size_constraints",
    "set_position",
    "set_fullscreen",
    "set_focus",
    "set_focusable",
    "set_icon",
    "set_skip_taskbar",
    "set_cursor_grab",
    "set_cursor_visible",
    "set_cursor_icon",
    "set_cursor_position",
    "set_ignore_cursor_events",
    "start_dragging",
    "start_resize_dragging",
    "set_progress_bar",
    "set_badge_count",
    "set_badge_label",
    "set_overlay_icon",
    "set_visible_on_all_workspaces",
    "set_title_bar_style",
    "set_theme",
    "set_background_color",
    "set_opacity",
};

// In the order the umbrella's default set names them.
const std::array<Facility, 9> kFacilities = {{
    {"core:path", kPathDefault, {}},
    {"core:event", kEventDefault, {}},
    {"core:window", kWindowDefault, kWindowOthers},
    {"core:webview", kWebviewDefault, kWebviewOthers},
    {"core:app", kAppDefault, kAppOthers},
    {"core:image", kImageDefault, {}},
    {"core:resources", kResourcesDefault, {}},
    {"core:menu", kMenuDefault, {}},
    {"core:tray", kTrayDefault, {}},
}};

}  // namespace

// Facility identifiers are distinct, so no emplace is dropped as a duplicate. References split at
// the last ":", so "core:default" reaches the umbrella, while "core:window:default" reaches a
// facility.
Manifests core_manifests() {
    Manifests out;
    Manifest umbrella;
    umbrella.default_set.emplace();
    umbrella.default_set->identifier = std::string(kDefaultSet);
    for (const Facility& f : kFacilities) {
        Manifest m;
        // Both command lists are passed to `add_rule_permissions`; only `in_default` feeds the
        // default set below.
        add_rule_permissions(m, f.in_default);
        add_rule_permissions(m, f.others);
        m.default_set.emplace();
        m.default_set->identifier = std::string(kDefaultSet);
        for (std::string_view command : f.in_default) {
            m.default_set->permissions.push_back("allow-" + permission_stem(command));
        }
        // The member "core:path:default" has the prefix "core:path". That prefix names a manifest,
        // so `member` resolves "default" there as that manifest's default set.
        umbrella.default_set->permissions.push_back(std::string(f.identifier) + ":" +
                                                    std::string(kDefaultSet));
        out.emplace(std::string(f.identifier), std::move(m));
    }
    // The umbrella holds no permissions, so a reference such as "core:x" for any entry other than
    // "default" fails as an unknown permission.
    out.emplace("core", std::move(umbrella));
    return out;
}

}  // namespace webshell::acl
