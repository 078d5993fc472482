# Embeds the application's grant data (grants/*.txt, grants/*.capability) in
# the tarvex library as constant texts, read when the context is built.
file(GLOB TARVEX_GRANT_FILES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/grants/*.txt ${CMAKE_SOURCE_DIR}/grants/*.capability)
list(SORT TARVEX_GRANT_FILES)
set(TARVEX_GRANTS_CPP ${CMAKE_BINARY_DIR}/generated/grants/grant_files.cpp)
add_custom_command(OUTPUT ${TARVEX_GRANTS_CPP}
  COMMAND ${CMAKE_COMMAND} -DOUT=${TARVEX_GRANTS_CPP} "-DFILES=${TARVEX_GRANT_FILES}"
          -P ${CMAKE_CURRENT_LIST_DIR}/embed.cmake
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/embed.cmake ${TARVEX_GRANT_FILES}
  COMMENT "Embedding the grant files"
  VERBATIM)
target_sources(tarvex PRIVATE ${TARVEX_GRANTS_CPP})
