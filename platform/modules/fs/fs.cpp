#include "platform/modules/fs/fs.hpp"

#include <mutex>
#include <set>

#include "platform/acl/manifest.hpp"
#include "platform/modules/fs/manifest.hpp"
#include "platform/modules/fs/path_scope.hpp"

namespace webshell::modules::fs {

namespace {

class FileSystem final : public app::Module {
  public:
    FileSystem() : manifest_(fs::manifest()) {}
    std::string_view id() const override { return kIdentifier; }
    const acl::Manifest& manifest() const override { return manifest_; }
    std::expected<void, std::string> start(app::App&) override { return {}; }
    // The commands arrive with the command bridge.
    bool handle(app::Invoke&) override { return false; }

    std::expected<void, std::string> allow(std::string_view path) {
        auto resolved = resolve_path(path);
        if (!resolved)
            return std::unexpected(
                "the file " + std::string(path) +
                " cannot be added to the file-system scope: " + resolved.error());
        std::lock_guard lock(scope_mutex_);
        run_time_.insert(std::move(*resolved));
        return {};
    }

  private:
    acl::Manifest manifest_;
    std::mutex scope_mutex_;
    std::set<std::string, std::less<>> run_time_;  // guarded by scope_mutex_
};

}  // namespace

std::unique_ptr<app::Module> init() {
    return std::make_unique<FileSystem>();
}

std::expected<void, std::string> allow_file(app::Module& module, std::string_view path) {
    auto* fs = dynamic_cast<FileSystem*>(&module);
    if (!fs)
        return std::unexpected("the module \"" + std::string(module.id()) +
                               "\" is not the file-system module");
    return fs->allow(path);
}

}  // namespace webshell::modules::fs
