/*
 * Tests the application context the shell builds from the built-in assets and the current server
 * address. It checks that the package information agrees with the configuration and help notes,
 * and that the default window icon refers to the shell's own pixels. It checks the access-control
 * state and its per-window decisions, how capabilities resolve for each platform, that there are
 * no global API scripts, and that the context's assets answer like a fresh container. The icon
 * files on disk must decode to images of the same design. Pixel checks read RGBA data, four bytes
 * per pixel with alpha at offset 3.
 */
#include "src/shell/context.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/acl/authority.hpp"
#include "src/shell/window_icon.hpp"

namespace {

using webshell::app::Context;
using webshell::app::SemVer;

Context built() {
    return tarvex::shell::build_context(tarvex::shell::AssetContainer::built_in(),
                                        tarvex::server::current());
}

std::uint8_t alpha_at(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t x,
                      std::uint32_t y) {
    // The layout is row-major RGBA. For the pixel (31,31) at width 32 the index is (31*32+31)*4+3
    // = 4095, the last byte of the 4096-byte buffer.
    return rgba[(y * width + x) * 4 + 3];
}

TEST(Context, PackageInformationAgreesWithTheConfiguration) {
    const Context context = built();
    const auto& info = context.package_info;
    EXPECT_EQ(info.name, "TARVEX");
    EXPECT_EQ(info.name, context.config.product_name);
    EXPECT_EQ(info.version, (SemVer{0, 1, 0, {}, {}}));
    EXPECT_EQ(info.version, *SemVer::parse(context.config.version));
    EXPECT_TRUE(info.authors.empty());
    EXPECT_EQ(info.description,
              "TARVEX native shell: desktop (Windows, macOS, Linux) and mobile (Android, iOS)");
    EXPECT_EQ(info.description.size(), 78u);
    EXPECT_EQ(info.package_name, "tarvex-native");
    // The notes of --help name the setting, the built-in address and where
    // the data directory is for this identifier.
    const std::string notes(info.help_notes);
    EXPECT_NE(notes.find("TARVEX_URL"), std::string::npos) << notes;
    EXPECT_NE(notes.find(TARVEX_DEFAULT_SERVER_URL), std::string::npos) << notes;
    // Every plain http address the address rules accept: this machine and
    // the emulator host.
    EXPECT_NE(notes.find("http on this\n              machine or on the emulator host "
                         "(http://10.0.2.2)"),
              std::string::npos)
        << notes;
    // The identifier must be followed by a space here and by ')' in the home-directory fallback
    // below, so only the whole identifier matches.
    EXPECT_NE(notes.find("$XDG_DATA_HOME/" + context.config.identifier + " "), std::string::npos)
        << notes;
    EXPECT_NE(notes.find("~/.local/share/" + context.config.identifier + ")"), std::string::npos)
        << notes;
}

TEST(Context, DefaultWindowIconIsThe32PixelIconWithTransparentCorners) {
    const Context context = built();
    ASSERT_TRUE(context.default_window_icon.has_value());
    const auto& icon = *context.default_window_icon;
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    // 32 × 32 pixels × 4 bytes = 4096.
    ASSERT_EQ(icon.pixels.size(), 4096u);
    // Referred to, not copied.
    EXPECT_EQ(icon.pixels.data(), tarvex::shell::window_icon_pixels().data());
    for (auto [x, y] : {std::pair{0u, 0u}, {31u, 0u}, {0u, 31u}, {31u, 31u}})
        EXPECT_EQ(alpha_at(icon.pixels, 32, x, y), 0) << x << "," << y;
    // Opaque white inside the square, with a partly transparent edge...
    EXPECT_EQ(alpha_at(icon.pixels, 32, 16, 2), 255);
    // The middle of the top row lies on the square's anti-aliased edge, so its alpha is strictly
    // between clear and opaque.
    const std::uint8_t edge = alpha_at(icon.pixels, 32, 16, 0);
    EXPECT_GT(edge, 0);
    EXPECT_LT(edge, 255);
    // ...and the blue mark in the middle.
    bool blue = false;
    for (std::uint32_t x = 4; x < 28; ++x) {
        const std::uint8_t* p = &icon.pixels[(16 * 32 + x) * 4];
        // A pixel counts as blue when it is opaque, has a blue channel above 180 and a red channel
        // below 80. It is searched for across the middle row from x = 4 to 27.
        blue = blue || (p[2] > 180 && p[0] < 80 && p[3] == 255);
    }
    EXPECT_TRUE(blue);

    EXPECT_FALSE(context.app_icon.has_value());
}

TEST(Context, AccessControlStateHoldsTheManifestsAndStaticGrants) {
    const Context context = built();
    ASSERT_NE(context.acl, nullptr);
    const auto& manifests = context.acl->manifests();
    // 16 manifests, and the one under "__app-acl__" comes first in the map's order.
    EXPECT_EQ(manifests.size(), 16u);
    ASSERT_FALSE(manifests.empty());
    EXPECT_EQ(manifests.begin()->first, "__app-acl__");
    const auto grants = context.acl->grants();
    EXPECT_EQ(grants.allowed_commands.size(), 8u);
    EXPECT_TRUE(grants.denied_commands.empty());
    using webshell::acl::Caller;
    // The launcher may ask for the server address; nothing in window main may report a probe.
    EXPECT_TRUE(context.acl->check("server_url", "main", "main", Caller::own_pages()).has_value());
    EXPECT_FALSE(
        context.acl->check("report_probe", "main", "main", Caller::own_pages()).has_value());
    EXPECT_TRUE(
        context.acl->check("report_probe", "probe", "probe", Caller::own_pages()).has_value());
}

// Capabilities resolve as the build's platform: on the phone the file-system
// module's default set leaves out the Linux-only denial of the engine's data.
TEST(Context, CapabilitiesResolveForThePlatformOfTheVariant) {
    namespace acl = webshell::acl;
    const Context context = built();
#if defined(TARVEX_VARIANT_PHONE)
    const bool phone = true;
    EXPECT_EQ(context.acl->platform(), acl::Platform::Ios);
#else
    const bool phone = false;
    EXPECT_EQ(context.acl->platform(), acl::Platform::Linux);
#endif
    // A capability added at run time grants "fs:default" to window main. Adding it must succeed
    // before the file-system module's global scope can be read.
    acl::CapabilityBuilder cap("fs-default");
    cap.window("main").permission("fs:default");
    ASSERT_TRUE(context.acl->add_capability(cap));
    const auto fs = context.acl->global_scope("fs");
    ASSERT_TRUE(fs);
    ASSERT_TRUE(fs->allow);
    // 15 allow entries, three for each of the five app directories.
    EXPECT_EQ(fs->allow->size(), 15u);  // the five app directories, index and recursive
    if (phone) {
        EXPECT_FALSE(fs->deny);
    } else {
        ASSERT_TRUE(fs->deny);
        EXPECT_EQ(fs->deny->size(), 9u);
        // On desktop Linux there are nine deny entries, and the first one covers the engine's
        // cache storage under the app's local data directory.
        EXPECT_EQ(fs->deny->front().json(), R"({"path":"$APPLOCALDATA/CacheStorage/**"})");
    }
    // The module's commands of the set are granted on every platform.
    EXPECT_TRUE(context.acl->check("module:fs/read_file", "main", "main", acl::Caller::own_pages())
                    .has_value());
}

TEST(Context, NoGlobalApiScripts) {
    const Context context = built();
    EXPECT_FALSE(context.global_api_scripts.has_value());
    EXPECT_FALSE(context.config.app.with_global_api);
}

TEST(Context, AssetsAnswerAsTheContainerHandedIn) {
    const auto container = tarvex::shell::AssetContainer::built_in();
    const Context context = built();
    ASSERT_NE(context.assets, nullptr);
    for (const char* path : {"/index.html", "/probe.html", "/sw.js"}) {
        // The optional results are compared, so "/sw.js" must be absent from both.
        EXPECT_EQ(context.assets->get_page(path), container.get_page(path)) << path;
        const auto ours = context.assets->hashes_for(path);
        const auto theirs = container.hashes_for(path);
        ASSERT_EQ(ours.size(), theirs.size()) << path;
        // Hashes must match by source and in the same order.
        for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i].source, theirs[i].source);
    }
}

// The bundle icons come from the same drawing as the window icon.
TEST(Context, BundleIconsAreRealImagesOfTheSameDesign) {
    const std::string dir = std::string(TARVEX_SOURCE_DIR) + "/icons/";
    struct Case {
        const char* file;
        std::vector<int> sizes;  // the sizes the file holds; the loader picks one
    };
    for (const Case& c : {Case{"32x32.png", {32}}, Case{"128x128.png", {128}},
                          Case{"128x128@2x.png", {256}}, Case{"icon.ico", {16, 24, 32, 48, 256}},
                          Case{"icon.icns", {32, 64, 128, 256, 512, 1024}}}) {
        SCOPED_TRACE(c.file);
        GError* error = nullptr;
        // Files that hold several sizes decode to one of them, so the width is checked against the
        // whole list.
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file((dir + c.file).c_str(), &error);
        if (!pixbuf) {
            ADD_FAILURE() << (error ? error->message : "no image");
            g_clear_error(&error);
            continue;
        }
        const int size = gdk_pixbuf_get_width(pixbuf);
        EXPECT_NE(std::find(c.sizes.begin(), c.sizes.end(), size), c.sizes.end()) << size;
        EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), size);
        ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
        ASSERT_EQ(gdk_pixbuf_get_n_channels(pixbuf), 4);
        // A pixbuf row may be longer than width × 4 bytes, so rows are indexed by the row stride.
        const int stride = gdk_pixbuf_get_rowstride(pixbuf);
        const guint8* px = gdk_pixbuf_read_pixels(pixbuf);
        const int last = size - 1;
        for (auto [x, y] : {std::pair{0, 0}, {last, 0}, {0, last}, {last, last}})
            EXPECT_EQ(px[y * stride + x * 4 + 3], 0) << x << "," << y;
        // Opaque white on the middle row, left of the mark.
        const guint8* inside = px + (size / 2) * stride + (size / 16) * 4;
        EXPECT_EQ(inside[3], 255);
        EXPECT_EQ(inside[0], 255);
        // Only 32x32.png is compared byte for byte with the window icon. Each row is 128 bytes (32
        // × 4) and is compared on its own because the pixbuf's stride may add padding.
        if (size == 32 && std::string(c.file) == "32x32.png") {
            const auto pixels = tarvex::shell::window_icon_pixels();
            for (int y = 0; y < 32; ++y)
                ASSERT_EQ(0, std::memcmp(px + y * stride, pixels.data() + y * 128, 128)) << y;
        }
        g_object_unref(pixbuf);
    }
}

}  // namespace
