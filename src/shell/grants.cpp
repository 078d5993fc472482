#include "src/shell/grants.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "platform/acl/capability.hpp"
#include "platform/acl/core_manifests.hpp"
#include "platform/modules/manifests.hpp"
#include "platform/runtime/fatal.hpp"
#include "src/shell/grant_files.hpp"

namespace tarvex::shell {

namespace acl = webshell::acl;

namespace {

constexpr std::string_view kCommandsFile = "app-commands.txt";
constexpr std::string_view kCapabilitySuffix = ".capability";

std::string_view grant_file(std::string_view name) {
    for (std::size_t i = 0; i < kGrantFileCount; ++i) {
        if (kGrantFiles[i].name == name) return kGrantFiles[i].text;
    }
    webshell::rt::fatal("the built-in grant file " + std::string(name) + " is missing");
}

bool is_command_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

// The command names of the application, one per line, "#" starting a comment.
std::vector<std::string_view> app_commands() {
    std::vector<std::string_view> commands;
    std::string_view text = grant_file(kCommandsFile);
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string_view::npos || line[first] == '#') continue;
        line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        if (!is_command_name(line)) {
            webshell::rt::fatal("the built-in command list holds an invalid name: " +
                                std::string(line));
        }
        commands.push_back(line);
    }
    return commands;
}

}  // namespace

acl::Platform acl_platform() {
#if defined(TARVEX_VARIANT_PHONE)
    return acl::Platform::Ios;
#else
    return acl::build_platform();
#endif
}

acl::Manifest app_manifest() {
    return acl::rule_manifest(app_commands());
}

AccessControlData access_control_data(acl::Platform platform) {
    AccessControlData data;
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
