# The app lock's per-platform part is chosen by TARVEX_VARIANT. The test build
# compiles and tests both variants (tests/app_lock), whatever the setting.
set(TARVEX_FPRINTD_DIR "/usr/bin" CACHE PATH
    "Directory of the fingerprint service's command-line tools (fprintd-list, fprintd-verify)")
if(NOT IS_ABSOLUTE "${TARVEX_FPRINTD_DIR}")
  message(FATAL_ERROR "TARVEX_FPRINTD_DIR must be an absolute directory: ${TARVEX_FPRINTD_DIR}")
endif()

set(APP_LOCK_DIR ${CMAKE_SOURCE_DIR}/src/app_lock)
# What every variant shares (also in `tarvex` through the glob).
set(APP_LOCK_COMMON_SOURCES
  ${APP_LOCK_DIR}/app_lock.cpp ${APP_LOCK_DIR}/decoders.cpp
  ${APP_LOCK_DIR}/status.cpp)
set(APP_LOCK_PHONE_SOURCES ${APP_LOCK_DIR}/variants/phone.cpp)
set(APP_LOCK_LINUX_SOURCES ${APP_LOCK_DIR}/variants/linux.cpp ${APP_LOCK_DIR}/variants/fprintd.cpp)
set(APP_LOCK_LINUX_DEFINITIONS TARVEX_FPRINTD_DIR="${TARVEX_FPRINTD_DIR}")

if(TARVEX_VARIANT STREQUAL "phone")
  target_sources(tarvex PRIVATE ${APP_LOCK_PHONE_SOURCES})
elseif(TARVEX_VARIANT STREQUAL "linux")
  target_sources(tarvex PRIVATE ${APP_LOCK_LINUX_SOURCES})
  target_compile_definitions(tarvex PRIVATE ${APP_LOCK_LINUX_DEFINITIONS})
else()
  message(FATAL_ERROR "TARVEX_VARIANT must be linux or phone, not ${TARVEX_VARIANT}")
endif()
