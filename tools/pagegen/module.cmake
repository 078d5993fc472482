# The built-in pages, compressed, with the hashes of their inline scripts, as
# constant tables compiled into the shell. A change to a page regenerates them.
pkg_check_modules(PAGEGEN_GLIB REQUIRED IMPORTED_TARGET glib-2.0)

add_executable(pagegen ${CMAKE_CURRENT_LIST_DIR}/pagegen.cpp)
target_link_libraries(pagegen PRIVATE PkgConfig::BROTLI PkgConfig::PAGEGEN_GLIB)
# A build step, not part of the shell: it runs without the sanitizers.
target_compile_options(pagegen PRIVATE -fno-sanitize=all)
target_link_options(pagegen PRIVATE -fno-sanitize=all)

set(TARVEX_PAGE_FILES
  /index.html=${CMAKE_SOURCE_DIR}/frontend/index.html
  /probe.html=${CMAKE_SOURCE_DIR}/frontend/probe.html)
set(TARVEX_PAGES_CPP ${CMAKE_BINARY_DIR}/generated/shell/embedded_pages.cpp)
add_custom_command(
  OUTPUT ${TARVEX_PAGES_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/shell
  COMMAND pagegen ${TARVEX_PAGES_CPP} ${TARVEX_PAGE_FILES}
  DEPENDS pagegen ${CMAKE_SOURCE_DIR}/frontend/index.html ${CMAKE_SOURCE_DIR}/frontend/probe.html
  COMMENT "Embedding the built-in pages"
  VERBATIM)
target_sources(tarvex PRIVATE ${TARVEX_PAGES_CPP})

# The page bridge's script, built into the web view layer as text.
set(TARVEX_BRIDGE_JS ${CMAKE_SOURCE_DIR}/platform/webview/page_bridge.js)
set(TARVEX_BRIDGE_CPP ${CMAKE_BINARY_DIR}/generated/webview/page_bridge_script.cpp)
add_custom_command(
  OUTPUT ${TARVEX_BRIDGE_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/webview
  COMMAND pagegen --script ${TARVEX_BRIDGE_CPP} kPageBridgeScript ${TARVEX_BRIDGE_JS}
  DEPENDS pagegen ${TARVEX_BRIDGE_JS}
  COMMENT "Embedding the page bridge's script"
  VERBATIM)
target_sources(webshell_webview PRIVATE ${TARVEX_BRIDGE_CPP})
