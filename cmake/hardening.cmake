# Debian's hardening flags (dpkg-buildflags with hardening=+all): stack
# protector, format checks, fortified libc calls, position-independent
# executables, read-only relocations bound at start.
option(HARDENING "Build with Debian's hardening flags" ON)
if(HARDENING)
  include(CheckPIESupported)
  check_pie_supported()
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  # Fortified calls need optimisation, and the sanitizers bring their own checks.
  if(NOT SANITIZE)
    add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  endif()
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
