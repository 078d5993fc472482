/*
 * Tests the built-in page container. It checks that pages decode to the frontend source files,
 * that lookup needs the exact path, and that stored streams are compressed. It also checks that
 * each page's one hash is the SHA-256 source of its single inline script, and that pages pull in
 * nothing external. Containers built by hand show that global hashes come before a page's own,
 * that a stream that fails to decode yields no page, and that each get_page call, on any thread,
 * returns a buffer of its own. The helpers read source files, compress with Brotli, compute CSP
 * hash sources with GLib and cut out script bodies.
 */
#include "src/shell/assets.hpp"

#include <brotli/encode.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/app/bridge_names.hpp"
#include "platform/app/csp.hpp"

namespace {

using tarvex::shell::AssetContainer;
using webshell::app::HashKind;
using webshell::app::PolicyHash;
namespace csp = webshell::app::csp;

std::string source_file(const std::string& relative) {
    // Binary mode keeps every byte as it is in the file, so the comparison with the decoded page
    // is exact.
    std::ifstream in(std::string(TARVEX_SOURCE_DIR) + "/" + relative, std::ios::binary);
    EXPECT_TRUE(in) << relative;
    // If the file does not open, the expectation fails and an empty string comes back, so the
    // caller's comparison fails too.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string as_text(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

std::string page_text(const char* path) {
    auto page = AssetContainer::built_in().get_page(path);
    EXPECT_TRUE(page.has_value()) << path;
    // A missing page records a failure and gives an empty string, so the test fails instead of
    // dereferencing an empty optional.
    return page ? as_text(*page) : std::string();
}

// The source expression of a CSP hash, computed independently of the build tool.
std::string sha256_source(const std::string& bytes) {
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(bytes.data()),
                      static_cast<gssize>(bytes.size()));
    // SHA-256 gives 32 bytes, which Base64 turns into 44 characters ending in '='. Add "'sha256-"
    // (8) and the closing quote (1) and the source is 53 characters long, the length the hash test
    // expects.
    guint8 digest[32];
    gsize length = sizeof digest;
    g_checksum_get_digest(sum, digest, &length);
    g_checksum_free(sum);
    gchar* b64 = g_base64_encode(digest, length);
    std::string out = "'sha256-" + std::string(b64) + "'";
    g_free(b64);
    return out;
}

// The texts of the page's <script> elements, in document order.
std::vector<std::string> inline_scripts(const std::string& page) {
    std::vector<std::string> scripts;
    std::size_t at = 0;
    while ((at = page.find("<script", at)) != std::string::npos) {
        // The body starts just after the '>' that closes the opening tag, so attributes on the tag
        // are left out of the hashed text.
        const std::size_t body = page.find('>', at) + 1;
        const std::size_t end = page.find("</script>", body);
        scripts.push_back(page.substr(body, end - body));
        // The search goes on from the closing tag. "</script>" does not contain "<script", so it
        // is never counted as a new element.
        at = end;
    }
    return scripts;
}

std::vector<std::uint8_t> brotli(const std::string& text) {
    // The output buffer is sized to the library's worst-case bound. `size` goes in as the capacity
    // and comes back as the actual length, which the resize below then applies.
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                      out.data()));
    out.resize(size);
    return out;
}

TEST(Assets, PagesDecodeToTheFilesInFrontend) {
    // The decoded pages must equal the files in frontend byte for byte.
    EXPECT_EQ(page_text("/index.html"), source_file("frontend/index.html"));
    EXPECT_EQ(page_text("/probe.html"), source_file("frontend/probe.html"));
}

TEST(Assets, LookupIsExact) {
    const AssetContainer assets = AssetContainer::built_in();
    // No form is normalised: case, a missing or doubled leading slash, a trailing slash, a query,
    // the root and unknown names all miss. An empty hash list even for an unknown path shows that
    // the built-in container has no global hashes, because an unknown path gets only the global
    // ones.
    for (const char* path : {"/INDEX.HTML", "index.html", "/sw.js", "", "/", "/index.html/",
                             "/probe", "//index.html", "/index.html?x=1"}) {
        EXPECT_FALSE(assets.get_page(path).has_value()) << path;
        EXPECT_TRUE(assets.hashes_for(path).empty()) << path;
    }
}

TEST(Assets, StoredPagesAreCompressedInTableOrder) {
    const auto stored = AssetContainer::built_in().stored_pages();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].first, "/index.html");
    EXPECT_EQ(stored[1].first, "/probe.html");
    for (const auto& [path, bytes] : stored) {
        const auto decoded = tarvex::shell::brotli_decode(bytes);
        ASSERT_TRUE(decoded.has_value()) << path;
        // Each stored stream must be less than half the size it decodes to.
        EXPECT_LT(bytes.size(), decoded->size() / 2) << path;
    }
}

TEST(Assets, EachPageHasOneScriptHashThatMatchesItsScript) {
    const AssetContainer assets = AssetContainer::built_in();
    for (const char* path : {"/index.html", "/probe.html"}) {
        SCOPED_TRACE(path);
        const auto hashes = assets.hashes_for(path);
        ASSERT_EQ(hashes.size(), 1u);
        EXPECT_EQ(hashes[0].kind, HashKind::Script);
        EXPECT_EQ(hashes[0].source.size(), 53u);
        EXPECT_TRUE(hashes[0].source.starts_with("'sha256-"));
        EXPECT_TRUE(hashes[0].source.ends_with("='"));

        const auto scripts = inline_scripts(page_text(path));
        ASSERT_EQ(scripts.size(), 1u);
        EXPECT_EQ(hashes[0].source, sha256_source(scripts[0]));
        // The hash covers every byte: one changed byte gives another hash.
        std::string changed = scripts[0];
        // Flipping the lowest bit of the middle byte is enough to change the digest.
        changed[changed.size() / 2] ^= 1;
        EXPECT_NE(hashes[0].source, sha256_source(changed));
    }
}

TEST(Assets, PagesAreSelfContained) {
    const std::string launcher = page_text("/index.html");
    const std::string probe = page_text("/probe.html");
    // The launcher's one style element carries the platform's style-nonce placeholder.
    EXPECT_EQ(launcher.find("<style"), launcher.rfind("<style"));
    EXPECT_NE(launcher.find("<style nonce=\"" + std::string(csp::kStyleNoncePlaceholder) + "\">"),
              std::string::npos);
    EXPECT_EQ(probe.find("<style"), std::string::npos);
    for (const std::string* page : {&launcher, &probe}) {
        EXPECT_EQ(page->find(csp::kScriptNoncePlaceholder), std::string::npos);
        // No external scripts or stylesheets: everything the page runs is inline and covered by
        // its hash or nonce.
        EXPECT_EQ(page->find("<script src"), std::string::npos);
        EXPECT_EQ(page->find("<link"), std::string::npos);
        // The page bridge as the platform names it.
        const std::string bridge = "window." + std::string(webshell::app::kBridgeGlobal);
        EXPECT_NE(page->find(bridge + ";"), std::string::npos);
        EXPECT_NE(page->find("bridge." + std::string(webshell::app::kBridgeInvoke)),
                  std::string::npos);
    }
}

TEST(Assets, GlobalHashesComeFirstThenThePagesOwn) {
    // The arrays are static, so whatever the container refers to outlives it.
    static const auto kStream = brotli("<p>hello</p>");
    static const AssetContainer::Page kPages[] = {{"/a.html", kStream}, {"/b.html", kStream}};
    static const PolicyHash kGlobal[] = {{HashKind::Style, "'sha256-g'"}};
    static const PolicyHash kOfA[] = {{HashKind::Script, "'sha256-a1'"},
                                      {HashKind::Script, "'sha256-a2'"}};
    static const AssetContainer::PageHashes kTable[] = {{"/a.html", kOfA}};
    // The arguments are pages, then global hashes, then the table of per-page hashes.
    const AssetContainer assets(kPages, kGlobal, kTable);

    const auto a = assets.hashes_for("/a.html");
    // One global hash plus the page's two own gives 3, with the global one first.
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0].source, "'sha256-g'");
    EXPECT_EQ(a[1].source, "'sha256-a1'");
    EXPECT_EQ(a[2].source, "'sha256-a2'");
    // A page without its own entry, and a path without a page, get the global ones only.
    ASSERT_EQ(assets.hashes_for("/b.html").size(), 1u);
    // "/missing" has no page, yet hashes_for still answers with the global hash.
    ASSERT_EQ(assets.hashes_for("/missing").size(), 1u);
    EXPECT_EQ(as_text(*assets.get_page("/b.html")), "<p>hello</p>");
}

TEST(Assets, StreamThatDoesNotDecodeIsAbsent) {
    const auto good = brotli(std::string(5000, 'x') + "end");
    // The truncated stream lacks its last byte; "trailing" is a complete stream with one extra
    // zero byte. Both must be rejected, so decoding has to use up exactly the whole input.
    const auto truncated = std::vector<std::uint8_t>(good.begin(), good.end() - 1);
    auto trailing = good;
    trailing.push_back(0);
    const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0x00, 0x12};
    const std::vector<std::uint8_t> empty;
    const AssetContainer::Page pages[] = {{"/good", good},
                                          {"/truncated", truncated},
                                          {"/trailing", trailing},
                                          {"/garbage", garbage},
                                          {"/empty", empty}};
    const AssetContainer assets(pages, {}, {});
    ASSERT_TRUE(assets.get_page("/good").has_value());
    // 5000 'x' characters plus "end" gives 5003 bytes.
    EXPECT_EQ(assets.get_page("/good")->size(), 5003u);
    for (const char* path : {"/truncated", "/trailing", "/garbage", "/empty"})
        EXPECT_FALSE(assets.get_page(path).has_value()) << path;
}

TEST(Assets, EveryCallDecodesIntoItsOwnBuffer) {
    const AssetContainer assets = AssetContainer::built_in();
    const std::string expected = page_text("/probe.html");
    auto first = assets.get_page("/probe.html");
    auto second = assets.get_page("/probe.html");
    ASSERT_TRUE(first && second);
    // Two calls return distinct storage, not a shared cached buffer.
    EXPECT_NE(first->data(), second->data());
    (*first)[0] = 'X';  // changing one copy leaves the next call untouched
    EXPECT_EQ(as_text(*assets.get_page("/probe.html")), expected);

    std::vector<std::thread> threads;
    std::vector<std::string> results(8);
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { results[i] = as_text(*assets.get_page("/probe.html")); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, expected);
}

}  // namespace
