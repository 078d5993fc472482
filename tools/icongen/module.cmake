# The icon drawing tool. Its output is committed: the window icon's pixels
# (src/shell/window_icon_pixels.cpp) and the bundle icons (icons/). After a
# change to the drawing, run: cmake --build build --target regenerate-icons
pkg_check_modules(ICONGEN_ZLIB REQUIRED IMPORTED_TARGET zlib)
add_executable(icongen EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/icongen.cpp)
target_link_libraries(icongen PRIVATE PkgConfig::ICONGEN_ZLIB)
target_compile_options(icongen PRIVATE -fno-sanitize=all)
target_link_options(icongen PRIVATE -fno-sanitize=all)
add_custom_target(regenerate-icons
  COMMAND icongen ${CMAKE_SOURCE_DIR}/src/shell/window_icon_pixels.cpp ${CMAKE_SOURCE_DIR}/icons
  DEPENDS icongen
  COMMENT "Drawing the window icon and the bundle icons"
  VERBATIM)
