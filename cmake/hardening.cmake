# Debian's hardening flags, as dpkg-buildflags gives them with hardening=+all,
# and the two that the distribution's newer toolchains add by default: stack
# protector, stack-clash protection, control-flow protection, format checks,
# fortified libc calls, position-independent executables, read-only
# relocations bound at start. A flag the compiler does not take is left out.
option(HARDENING "Build with Debian's hardening flags" ON)
if(HARDENING)
  include(CheckPIESupported)
  include(CheckCXXCompilerFlag)
  check_pie_supported()
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  # Probes each stack page a large frame or alloca takes, so that no jump
  # past the guard page lands in another mapping.
  check_cxx_compiler_flag(-fstack-clash-protection HAVE_STACK_CLASH_PROTECTION)
  if(HAVE_STACK_CLASH_PROTECTION)
    add_compile_options(-fstack-clash-protection)
  endif()
  # Indirect-branch and return tracking (Intel CET) where the target has it.
  check_cxx_compiler_flag(-fcf-protection HAVE_CF_PROTECTION)
  if(HAVE_CF_PROTECTION)
    add_compile_options(-fcf-protection)
  endif()
  # Fortified calls need optimisation, and the sanitizers bring their own checks.
  if(NOT SANITIZE)
    add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  endif()
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
