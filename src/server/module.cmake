# The built-in server address must be an https address of scheme and host only,
# so that it always passes the address rules.
if(NOT TARVEX_DEFAULT_SERVER_URL MATCHES "^https://([^][/?#@: ]+|\\[[0-9A-Fa-f:.]+\\])/?$")
  message(FATAL_ERROR "TARVEX_DEFAULT_SERVER_URL must be an https address of scheme and host "
                      "only, such as https://example.org (got \"${TARVEX_DEFAULT_SERVER_URL}\")")
endif()
