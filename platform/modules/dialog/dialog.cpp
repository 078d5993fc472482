#include "platform/modules/dialog/dialog.hpp"

#include <gtk/gtk.h>

#include "platform/acl/manifest.hpp"
#include "platform/modules/dialog/manifest.hpp"

namespace webshell::modules::dialog {

namespace {

class Dialog final : public app::Module {
  public:
    Dialog() : manifest_(dialog::manifest()) {}
    std::string_view id() const override { return kIdentifier; }
    const acl::Manifest& manifest() const override { return manifest_; }
    std::expected<void, std::string> start(app::App&) override {
        if (!gdk_display_get_default())
            return std::unexpected("there is no display to show dialogs on");
        return {};
    }
    // The commands arrive with the command bridge.
    bool handle(app::Invoke&) override { return false; }

  private:
    acl::Manifest manifest_;
};

}  // namespace

std::unique_ptr<app::Module> init() {
    return std::make_unique<Dialog>();
}

}  // namespace webshell::modules::dialog
