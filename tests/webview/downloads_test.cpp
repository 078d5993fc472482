// No page saves a file through the engine: every form of download, from the
// page and from a frame inside it, of the same origin and of another, is
// cancelled before anything is written, and the page keeps running.

#include "platform/webview/downloads.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/url/url.hpp"
#include "tests/webview/test_app.hpp"

using namespace webshell;
using namespace webshell::test;
namespace fs = std::filesystem;

namespace {

// Collects only the bare file names of the direct entries of dir, without recursing. A set makes
// before-and-after listings compare regardless of order. A missing directory makes
// directory_iterator throw.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Reads the whole file as text. When the file cannot be opened, nothing is inserted, so the result
// is an empty string.
std::string read(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sends standard error to a file while it lives.
class StderrCapture {
  public:
    // Flushes first, so output buffered before the capture still reaches the real stream. Keeps a
    // duplicate of descriptor 2 and then points descriptor 2 at the file. The FILE can be closed
    // at once because descriptor 2 now holds its own reference to the open file.
    explicit StderrCapture(fs::path file) : file_(std::move(file)) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        std::FILE* f = std::fopen(file_.c_str(), "w");
        ::dup2(::fileno(f), STDERR_FILENO);
        std::fclose(f);
    }
    // Restoring here also puts stderr back when the test ends early, for example after a failed
    // ASSERT.
    ~StderrCapture() { restore(); }
    // Restores before reading, so everything written has been flushed and the file is complete.
    // Later output no longer goes to the file.
    std::string text() {
        restore();
        return read(file_);
    }

  private:
    // The check on saved_ lets text() and the destructor both call this, and only the first call
    // acts. Flushing before dup2 sends buffered output to the file rather than to the terminal.
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    fs::path file_;
    // -1 means there is no saved descriptor to put back.
    int saved_ = -1;
};

// Scripts that start a download of each form.
struct Form {
    const char* name;
    std::string script;
};

// href is pasted in as a JavaScript expression, so callers pass a quoted literal such as
// "'/notes.txt'" or an expression such as the blob call. The braces keep `const a` local, so
// scripts run one after another in one page do not redeclare it. A null download leaves the
// attribute out.
std::string click(const std::string& href, const char* download) {
    std::string s = "{const a=document.createElement('a');a.href=" + href + ";";
    if (download) s += "a.download='" + std::string(download) + "';";
    return s + "document.body.append(a);a.click();}";
}

}  // namespace

TEST(Downloads, NoFormOfDownloadWritesAFileAndThePageRuns) {
    TempHome home;
    const fs::path downloads = home.path() / "Downloads";
    fs::create_directories(downloads);
    // Points the user's download directory into the temporary home, so any file a download writes
    // lands where the checks below look.
    std::ofstream(home.path() / "config" / "user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
    // Plants files under the names the forms ask for, in both places a download could land. An
    // overwrite then shows up as changed contents and not only as a new name.
    for (const fs::path& dir : {downloads, home.path()}) {
        std::ofstream(dir / "notes.txt") << "the user's own notes";
        std::ofstream(dir / "evil.desktop") << "the user's own launcher";
    }
    const auto before_downloads = names_in(downloads);
    const auto before_home = names_in(home.path());

    // Two servers give two origins. Both get the same routes, so each form can target either one.
    HttpServer site, other;
    for (HttpServer* s : {&site, &other}) {
        s->route("/attachment", {200,
                                 "text/plain",
                                 "[Desktop Entry]\nExec=sh\n",
                                 {{"Content-Disposition", "attachment; filename=evil.desktop"}}});
        s->route("/unknown", {200, "application/x-never-shown", "bytes", {}});
        s->route("/notes.txt", {200, "text/plain", "page's notes", {}});
    }
    site.route("/page", {200, "text/html", "<body>page</body>", {}});

    const std::string blob =
        "URL.createObjectURL(new Blob(['page wrote this'],{type:'text/plain'}))";
    const std::vector<Form> forms = {
        {"blob link with download", click(blob, "notes.txt")},
        {"same-origin link with download", click("'/notes.txt'", "notes.txt")},
        {"desktop file by download", click(blob, "evil.desktop")},
        {"attachment", "location.href='/attachment';"},
        {"type never shown", "location.href='/unknown';"},
        {"attachment of another origin", "location.href='" + other.url("/attachment") + "';"},
        // The engine ignores `download` across origins; the attachment stays.
        {"download link of another origin",
         click("'" + other.url("/attachment") + "'", "notes.txt")},
        {"attachment in a frame", "{const f=document.createElement('iframe');f.src='" +
                                      other.url("/attachment") + "';document.body.append(f);}"},
        {"type never shown in a frame",
         "{const f=document.createElement('iframe');f.src='/unknown';document.body.append(f);}"},
        {"download from inside a frame",
         "{const f=document.createElement('iframe');f.srcdoc=\"<a id=d download=notes.txt "
         "href=/notes.txt>x</a><script>document.getElementById('d').click()</script>\";"
         "document.body.append(f);}"},
        {"window.open of an attachment", "window.open('/attachment');"},
    };

    StderrCapture err(home.path() / "stderr.txt");
    // The callback allows every navigation, so each refusal has to come from download handling.
    auto ran = run_scenario(test_context(MapAssets{}), [&](app::App& a) {
        auto w = app::WindowBuilder(a, "main", app::WebviewUrl::external(site.url("/page")))
                     .on_navigation([](const url::Url&) { return true; })
                     .build();
        ASSERT_TRUE(w) << w.error();
        WebKitWebView* view = view_of(*w);
        ASSERT_TRUE(wait_page(view, site.url("/page")));
        // The marker goes away if a form replaces the document, so the check after each form also
        // catches a reload or a navigation.
        ASSERT_TRUE(eval_js(view, "window.__alive = 'running'"));
        for (const Form& form : forms) {
            SCOPED_TRACE(form.name);
            ASSERT_TRUE(eval_js(view, form.script));
            // A fixed wait gives the engine time to start, and cancel, any download the form
            // triggers.
            run_for(700ms);
            EXPECT_EQ(*eval_js(view, "location.href + ' ' + window.__alive"),
                      site.url("/page") + " running");
        }
        EXPECT_EQ(dom_text(view), "page");
    });
    // Ends the capture before the assertions, so test output goes to the terminal again.
    const std::string log = err.text();
    EXPECT_TRUE(ran) << ran.error();
    EXPECT_EQ(names_in(downloads), before_downloads);
    // The home directory may gain only the capture file itself.
    EXPECT_EQ(names_in(home.path()), ([&] {
                  auto n = before_home;
                  n.insert("stderr.txt");
                  return n;
              }()));
    for (const fs::path& dir : {downloads, home.path()}) {
        EXPECT_EQ(read(dir / "notes.txt"), "the user's own notes") << dir;
        EXPECT_EQ(read(dir / "evil.desktop"), "the user's own launcher") << dir;
    }
    // Blob addresses are new for each page, so only the prefix is matched.
    EXPECT_NE(log.find("Webshell Test: cancelled a download of blob:"), std::string::npos) << log;
    // Responses the window drops before they become downloads say so too.
    for (const std::string& address :
         {site.url("/attachment"), other.url("/attachment"), site.url("/unknown")}) {
        EXPECT_NE(log.find("Webshell Test: cancelled a download of " + address +
                           ": pages cannot save files\n"),
                  std::string::npos)
            << address << "\n"
            << log;
    }
    EXPECT_NE(log.find("Webshell Test: cancelled a download of " + site.url("/notes.txt")),
              std::string::npos)
        << log;
}

// The expected lines show the rules: each control character, such as a newline or ESC, becomes
// '?'. A long address is cut to its first 300 characters and followed by "...". For example,
// "data:," plus 400 x is 406 characters, which is kept as "data:," plus 294 x.
TEST(Downloads, LogLineNamesTheAddressSafely) {
    struct Case {
        std::string address, line;
    } cases[] = {
        {"https://example.org/a.txt",
         "App: cancelled a download of https://example.org/a.txt: pages cannot save files\n"},
        {"data:text/plain,a\nb\x1b",
         "App: cancelled a download of data:text/plain,a?b?: pages cannot save files\n"},
        {"data:," + std::string(400, 'x'), "App: cancelled a download of data:," +
                                               std::string(294, 'x') +
                                               "...: pages cannot save files\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(webview::download_refused_line("App: ", c.address), c.line) << c.address;
}
