# One static library per platform facility: webshell_<name> (alias
# webshell::<name>) from platform/<name>/**/*.cpp. Sources under a
# `variants/` folder are left to the facility's own module.cmake.
#
#     webshell_facility(<name> [PUBLIC <dep>...] [PRIVATE <dep>...])
#
# PUBLIC: what the facility's headers need (other facilities, their
# libraries); PRIVATE: what only its sources use (the engine, the journal).
function(webshell_facility name)
  cmake_parse_arguments(F "" "" "PUBLIC;PRIVATE" ${ARGN})
  set(dir ${CMAKE_SOURCE_DIR}/platform/${name})
  # A misspelt name must fail here rather than leave a library out.
  if(NOT IS_DIRECTORY ${dir})
    message(FATAL_ERROR "webshell_facility: no folder platform/${name}")
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/variants/")
  set(target webshell_${name})
  add_library(${target} STATIC ${sources})
  add_library(webshell::${name} ALIAS ${target})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${F_PUBLIC} PRIVATE ${F_PRIVATE})
endfunction()
