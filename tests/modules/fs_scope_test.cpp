// Path resolution, scope matching and durable whole-file writes of the
// file-system module.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/modules/fs/durable_write.hpp"
#include "platform/modules/fs/fs.hpp"
#include "platform/modules/fs/path_scope.hpp"
#include "platform/runtime/os_error.hpp"
#include "tests/runtime/failing_file_calls.hpp"

using namespace webshell;
using namespace webshell::modules::fs;
namespace stdfs = std::filesystem;

namespace {

struct TempDir {
    stdfs::path path;
    TempDir() {
        std::string t = (stdfs::temp_directory_path() / "fs-scope-XXXXXX").string();
        path = ::mkdtemp(t.data());
        path = stdfs::canonical(path);
    }
    ~TempDir() { stdfs::remove_all(path); }
};

std::string read(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

acl::Scopes allow(std::vector<std::string> patterns) {
    // Returns a Scopes whose allow list is engaged even when no patterns are given, each pattern
    // wrapped as a path value, while deny stays unset.
    acl::Scopes s;
    s.allow.emplace();
    for (auto& p : patterns) s.allow->push_back(acl::ScopeValue::path(p));
    return s;
}
acl::Scopes deny(std::vector<std::string> patterns) {
    acl::Scopes s;
    s.deny.emplace();
    for (auto& p : patterns) s.deny->push_back(acl::ScopeValue::path(p));
    return s;
}

}  // namespace

TEST(FsGlob, Table) {
    struct Case {
        const char *pattern, *text;
        bool match;
    } cases[] = {
        {"/a/b", "/a/b", true},
        {"/a/b", "/a/bc", false},
        {"/a/*", "/a/b", true},
        {"/a/*", "/a/b/c", false},
        {"/a/*", "/a/", true},
        {"/a/**", "/a/b/c", true},
        {"/a/**", "/a", false},
        {"/a/*.txt", "/a/x.txt", true},
        {"/a/*.txt", "/a/d/x.txt", false},
        {"/a/**/x", "/a/b/c/x", true},
        {"**/x/*", "a/x/b/x/c", true},
        {"/a/[b]", "/a/[b]", true},
        {"/a/?", "/a/b", false},
        {"/a/***", "/a/b/c", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
}

// resolve_path cleans "." and "..", follows links in the folder part, keeps the last name as
// written, and refuses input that has no absolute folder and plain final name.
TEST(FsResolve, FolderResolvedNameLiteral) {
    TempDir t;
    stdfs::create_directory(t.path / "in");
    stdfs::create_directory(t.path / "other");
    stdfs::create_directory_symlink(t.path / "other", t.path / "in" / "link");
    const std::string base = t.path.string();
    EXPECT_EQ(resolve_path(base + "/in/./f.txt").value(), base + "/in/f.txt");
    EXPECT_EQ(resolve_path(base + "/in/../in/f.txt").value(), base + "/in/f.txt");
    // A link in the folder leads where it points, and ".." after it leaves
    // the link's target, as the kernel would go.
    EXPECT_EQ(resolve_path(base + "/in/link/f.txt").value(), base + "/other/f.txt");
    // Traced: "in/link" becomes "other", then ".." climbs from "other" to the temp root, giving
    // base + "/f.txt".
    EXPECT_EQ(resolve_path(base + "/in/link/../f.txt").value(), base + "/f.txt");
    // The last name is never expanded or checked for existence, so a glob there passes through
    // literally.
    EXPECT_EQ(resolve_path(base + "/in/*.txt").value(), base + "/in/*.txt");
    EXPECT_EQ(resolve_path("/f").value(), "/f");
    // A trailing slash, a final "." or "..", or a folder that does not exist all yield no value.
    for (std::string bad : {std::string("relative/f"), std::string(""), base + "/in/",
                            base + "/in/..", base + "/in/.", base + "/missing/f"})
        EXPECT_FALSE(resolve_path(bad)) << bad;
}

// Run-time entries are compared as exact strings, while configured scopes are globbed after their
// "$NAME" prefix is looked up in BaseDirs.
TEST(FsAdmission, RunTimeScopeIsLiteralAndDenialsWin) {
    TempDir t;
    const std::string dir = t.path.string();
    BaseDirs dirs{{"APPDATA", dir + "/app"}, {"HOME", dir}};
    std::set<std::string, std::less<>> run_time{dir + "/a*.txt"};
    EXPECT_TRUE(admitted(dir + "/a*.txt", run_time, {}, dirs));
    // The run-time entry "a*.txt" admits only that exact name, not "ab.txt".
    EXPECT_FALSE(admitted(dir + "/ab.txt", run_time, {}, dirs));  // "*" is literal here
    EXPECT_FALSE(admitted(dir + "/other", run_time, {}, dirs));

    std::vector<acl::Scopes> scopes{allow({"$APPDATA/*"}), deny({"$APPDATA/secret"})};
    EXPECT_TRUE(admitted(dir + "/app/x", {}, scopes, dirs));
    EXPECT_FALSE(admitted(dir + "/app/secret", {}, scopes, dirs));
    EXPECT_FALSE(admitted(dir + "/app/d/x", {}, scopes, dirs));
    // The pattern needs the separator after "app", so a sibling name starting with "app" is
    // refused.
    EXPECT_FALSE(admitted(dir + "/appx", {}, scopes, dirs));
    // A denial also beats the run-time scope.
    EXPECT_FALSE(admitted(dir + "/app/secret", {dir + "/app/secret"}, scopes, dirs));
    // A base-dir name absent from BaseDirs admits nothing.
    EXPECT_FALSE(admitted(dir + "/x", {}, {allow({"$NOWHERE/**"})}, dirs));
    EXPECT_TRUE(admitted(dir + "/a/b", {}, {allow({"$HOME/**"})}, dirs));
}

// The refusal text starts with the path and names the allow-write-file permission that would admit
// it.
TEST(FsAdmission, RefusalNamesPathAndPermission) {
    const std::string text = forbidden_path("/tmp/x");
    EXPECT_TRUE(text.starts_with("forbidden path: /tmp/x")) << text;
    EXPECT_NE(text.find("allow-write-file"), std::string::npos) << text;
}

TEST(FsDurableWrite, ReplacesWholeFileKeepsModeLeavesNoTemp) {
    TempDir t;
    const std::string file = (t.path / "out.bin").string();
    const std::vector<std::uint8_t> first{1, 2, 3}, second{0, 255, 7, 8};
    // The first call creates the file; the later calls replace it whole.
    ASSERT_TRUE(write_whole_file(file, first));
    EXPECT_EQ(read(file), std::string("\1\2\3", 3));
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    ASSERT_TRUE(write_whole_file(file, second));
    EXPECT_EQ(read(file), std::string("\0\377\7\10", 4));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mode set between writes survives the replacement.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // An empty vector leaves a zero-length file.
    ASSERT_TRUE(write_whole_file(file, {}));
    EXPECT_EQ(stdfs::file_size(file), 0u);
    // One entry means out.bin alone, so no temporary file is left beside it.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(t.path), {}), 1);

    // A link at the name is replaced, its target left alone.
    const std::string target = (t.path / "target").string();
    ASSERT_TRUE(write_whole_file(target, first));
    stdfs::create_symlink(target, t.path / "link");
    // Writing through a link name puts a regular file in place of the link instead of writing into
    // its target.
    ASSERT_TRUE(write_whole_file((t.path / "link").string(), second));
    EXPECT_EQ(read(target), std::string("\1\2\3", 3));
    EXPECT_FALSE(stdfs::is_symlink(t.path / "link"));

    // The temp folder itself is the path, so the write fails, and its message carries the path and
    // the OS error text.
    auto into_dir = write_whole_file(t.path.string(), first);
    ASSERT_FALSE(into_dir);
    EXPECT_NE(into_dir.error().find(t.path.string()), std::string::npos) << into_dir.error();
    EXPECT_NE(into_dir.error().find("(os error"), std::string::npos) << into_dir.error();
}

// Each call of the write failing in turn: the message names the step and the
// path, the old bytes stay unless the rename was made, and no temporary file
// is left behind.
TEST(FsDurableWrite, AFailureAtEachStepNamesItAndLeavesNoTemp) {
    TempDir t;
    const std::string file = (t.path / "out.bin").string();
    const std::vector<std::uint8_t> old_bytes{1, 2}, new_bytes{3, 4, 5};
    // With no fail_at set, FailingFileCalls lets every call through and records each call's name
    // in seen.
    rt::testing::FailingFileCalls clean;
    ASSERT_TRUE(write_whole_file(file, old_bytes));
    {
        rt::ScopedFileCalls installed(clean);
        // This run only records the calls; the scope removes the hooks when it ends.
        ASSERT_TRUE(write_whole_file(file, old_bytes));
    }
    const std::string eio = rt::os_error_text(EIO);
    // renamed_at starts past the last index, so every call counts as before the rename until
    // "rename" is met.
    std::size_t renamed_at = clean.seen.size(), file_closes = 0;
    for (std::size_t at = 0; at < clean.seen.size(); ++at) {
        const std::string& call = clean.seen[at];
        if (call == "rename") renamed_at = at;
        // A bool adds 0 or 1, counting only closes before the rename.
        file_closes += call == "close" && at < renamed_at;
        std::string want;
        // After the rename the new bytes are in place, so a failing close still gives "ok", and
        // any other late call reports the folder flush.
        if (at > renamed_at) {
            want = call == "close" ? "ok" : "could not flush the folder of " + file + ": " + eio;
        } else if (call == "rename") {
            want = "could not replace the file " + file + ": " + eio;
        } else if (call == "sync_all") {
            want = "could not flush the file " + file + ": " + eio;
        } else {
            want = "could not write the file " + file + ": " + eio;
        }
        // The old bytes are restored before each round with no hooks installed.
        ASSERT_TRUE(write_whole_file(file, old_bytes));
        rt::testing::FailingFileCalls failing;
        // Only the call at this index fails, with EIO, as the expected messages show.
        failing.fail_at = at;
        std::expected<void, std::string> r;
        {
            rt::ScopedFileCalls installed(failing);
            r = write_whole_file(file, new_bytes);
        }
        EXPECT_EQ(r ? "ok" : r.error(), want) << "failing " << call << " (call " << at << ")";
        // The new bytes appear only when the failing call came after the rename.
        EXPECT_EQ(read(file), at > renamed_at ? "\3\4\5" : "\1\2") << call;
        EXPECT_EQ(std::distance(stdfs::directory_iterator(t.path), {}), 1) << call;
    }
    // One close before the rename means the temporary file is closed exactly once.
    EXPECT_EQ(file_closes, 1u) << "the temporary file is closed once before its rename";
}

// allow_file on a freshly built fs module accepts an absolute path and refuses a relative one with
// a message naming it.
TEST(FsRunTimeScope, AllowFileChecksModuleAndPath) {
    auto fs = init();
    TempDir t;
    EXPECT_TRUE(allow_file(*fs, (t.path / "chosen.txt").string()));
    auto relative = allow_file(*fs, "chosen.txt");
    ASSERT_FALSE(relative);
    EXPECT_NE(relative.error().find("chosen.txt"), std::string::npos);
}
