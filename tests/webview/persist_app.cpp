// A test application that writes (argument "write") or reads ("read") an
// IndexedDB record and a localStorage item on its built-in page, prints
// "result: <what it found>" and ends. Run twice in the same HOME, it shows
// whether website data survives a restart.

#include <cstdio>
#include <cstring>

#include "tests/webview/test_app.hpp"

using namespace webshell;
using namespace webshell::test;

// Exits 2 on bad usage. Otherwise it prints the result line and exits 0 if the run finished or 1
// if it failed.
int main(int argc, char** argv) {
    if (argc != 2 || (std::strcmp(argv[1], "write") != 0 && std::strcmp(argv[1], "read") != 0)) {
        std::fprintf(stderr, "usage: %s write|read\n", argv[0]);
        return 2;
    }
    const bool write = std::strcmp(argv[1], "write") == 0;
    MapAssets assets;
    assets.page("/index.html", "<!doctype html><body>store</body>");
    // "(none)" stays when the scenario never ran; "(no page)" means the window or the page failed.
    std::string result = "(none)";
    auto ran = run_scenario(test_context(std::move(assets)), [&](app::App& a) {
        auto w = app::WindowBuilder(a, "main", app::WebviewUrl::app("index.html")).build();
        if (!w || !wait_page(view_of(*w), asset_url("/index.html"))) {
            result = "(no page)";
            return;
        }
        // The upgrade handler creates the 'kv' store only while the database is being created or
        // upgraded. A read in a fresh home therefore opens an empty store rather than failing.
        std::string open =
            "const db = await new Promise((ok, fail) => {"
            "  const r = indexedDB.open('persist', 1);"
            "  r.onupgradeneeded = () => r.result.createObjectStore('kv');"
            "  r.onsuccess = () => ok(r.result); r.onerror = () => fail(r.error); });";
        // Write waits for the transaction to complete before returning. Read returns "record /
        // item", for example "kept across runs / stored" after a write, or "undefined / null" when
        // nothing was stored.
        std::string body =
            write ? open +
                        "await new Promise((ok, fail) => {"
                        "  const t = db.transaction('kv', 'readwrite');"
                        "  t.objectStore('kv').put('kept across runs', 'record');"
                        "  t.oncomplete = ok; t.onerror = () => fail(t.error); });"
                        "localStorage.setItem('item', 'stored'); db.close(); return 'written';"
                  : open +
                        "const v = await new Promise((ok, fail) => {"
                        "  const r = db.transaction('kv').objectStore('kv').get('record');"
                        "  r.onsuccess = () => ok(r.result); r.onerror = () => fail(r.error); });"
                        "db.close(); return String(v) + ' / ' + localStorage.getItem('item');";
        auto r = eval_async_js(view_of(*w), body);
        result = r ? *r : "(error: " + r.error() + ")";
    });
    // Flushed so that the parent reading the pipe gets the line before the process ends.
    std::printf("result: %s\n", result.c_str());
    std::fflush(stdout);
    return ran ? 0 : 1;
}
