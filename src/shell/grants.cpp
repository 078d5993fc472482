/*
 * Assembles the application context's access-control data from built-in sources only. The
 * manifests map starts with the application's own manifest, made from the command table's names,
 * and then takes in the device-feature modules' and the core's manifests. Every embedded grant
 * file whose name ends in ".capability" is then parsed and resolved against that finished map into
 * the static grants, in the order of kGrantFiles. Any parse or resolve failure ends the process,
 * so a returned value always holds every built-in capability.
 */
#include "src/shell/grants.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "platform/acl/capability.hpp"
#include "platform/acl/core_manifests.hpp"
#include "platform/modules/manifests.hpp"
#include "platform/runtime/fatal.hpp"
#include "src/shell/dispatch.hpp"
#include "src/shell/grant_files.hpp"

namespace tarvex::shell {

namespace acl = webshell::acl;

namespace {

// Grant files without this exact, case-sensitive suffix are skipped without any message.
constexpr std::string_view kCapabilitySuffix = ".capability";

}  // namespace

acl::Platform acl_platform() {
#if defined(TARVEX_VARIANT_PHONE)
    // This is decided at compile time, so a phone build resolves grants as iOS whatever
    // build_platform would report.
    return acl::Platform::Ios;
#else
    return acl::build_platform();
#endif
}

acl::Manifest app_manifest() {
    std::vector<std::string_view> commands;
    // The names are collected in table order; rule_manifest makes the allow and deny permissions
    // from them.
    for (const CommandRow& row : command_table()) commands.push_back(row.name);
    return acl::rule_manifest(commands);
}

AccessControlData access_control_data(acl::Platform platform) {
    AccessControlData data;
    // The application's manifest goes in first, under kAppManifest, before the module and core
    // maps are merged in.
    data.manifests.emplace(std::string(acl::kAppManifest), app_manifest());
    data.manifests.merge(webshell::modules::module_manifests());
    data.manifests.merge(acl::core_manifests());

    data.grants.has_app_manifest = true;
    for (std::size_t i = 0; i < kGrantFileCount; ++i) {
        const GrantFile& file = kGrantFiles[i];
        if (!file.name.ends_with(kCapabilitySuffix)) continue;
        auto capability = acl::parse_capability_text(file.text);
        if (!capability) {
            webshell::rt::fatal("the built-in capability " + std::string(file.name) +
                                " does not parse: " + capability.error());
        }
        // Capabilities resolve into the same grants in turn, each against the complete manifests
        // map, so a capability may name any module's or core facility's permission.
        if (auto r = acl::resolve_capability(data.grants, data.manifests, capability->capability(),
                                             platform);
            !r) {
            webshell::rt::fatal("the built-in capability " + std::string(file.name) +
                                " does not resolve: " + r.error());
        }
    }
    return data;
}

}  // namespace tarvex::shell
