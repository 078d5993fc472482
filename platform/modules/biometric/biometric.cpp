/*
 * Supplies the biometric prompt as a module that carries its identifier and full permission
 * manifest but refuses to start on this build, so it never takes a command.
 */
#include "platform/modules/biometric/biometric.hpp"

#include "platform/acl/manifest.hpp"
#include "platform/modules/biometric/manifest.hpp"

namespace webshell::modules::biometric {

namespace {

class Biometric final : public app::Module {
  public:
    // The manifest is built once and kept for the module's lifetime; manifest() returns a
    // reference to it.
    Biometric() : manifest_(biometric::manifest()) {}
    std::string_view id() const override { return kIdentifier; }
    const acl::Manifest& manifest() const override { return manifest_; }
    [[nodiscard]] std::expected<void, std::string> start(app::App&) override {
        return std::unexpected(
            "the Linux desktop build has no biometric prompt (fingerprint or face) to show");
    }
    // Never in service, so never asked.
    bool handle(app::Invoke&) override { return false; }

  private:
    acl::Manifest manifest_;
};

}  // namespace

std::unique_ptr<app::Module> init() {
    return std::make_unique<Biometric>();
}

}  // namespace webshell::modules::biometric
