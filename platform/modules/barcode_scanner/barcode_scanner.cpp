/*
 * Supplies the barcode scanner as a module that carries its identifier and full permission
 * manifest but refuses to start on this build, so it never takes a command.
 */
#include "platform/modules/barcode_scanner/barcode_scanner.hpp"

#include "platform/acl/manifest.hpp"
#include "platform/modules/barcode_scanner/manifest.hpp"

namespace webshell::modules::barcode_scanner {

namespace {

class BarcodeScanner final : public app::Module {
  public:
    // The manifest is built once and kept for the module's lifetime; manifest() hands out a
    // reference to this stored copy.
    BarcodeScanner() : manifest_(barcode_scanner::manifest()) {}
    std::string_view id() const override { return kIdentifier; }
    const acl::Manifest& manifest() const override { return manifest_; }
    [[nodiscard]] std::expected<void, std::string> start(app::App&) override {
        return std::unexpected(
            "scanning barcodes with the camera is not available on the Linux desktop build");
    }
    // Never in service, so never asked.
    bool handle(app::Invoke&) override { return false; }

  private:
    acl::Manifest manifest_;
};

}  // namespace

std::unique_ptr<app::Module> init() {
    return std::make_unique<BarcodeScanner>();
}

}  // namespace webshell::modules::barcode_scanner
