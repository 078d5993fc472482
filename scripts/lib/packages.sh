# Installs the Debian packages named as arguments that are not installed yet.
# Runs `apt-get update` first, and only when something is missing.
ensure_packages() {
    local missing=()
    local p
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$p")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# What building the shell needs.
BUILD_PACKAGES=(
    g++ cmake make pkg-config
    libwebkitgtk-6.0-dev libgtk-4-dev libglib2.0-dev
    libicu-dev libbrotli-dev libsystemd-dev libx11-dev
)
# What running the shell on a machine without a display needs.
RUN_PACKAGES=(xvfb xauth dbus)
# What the tests and benchmarks need on top.
TEST_PACKAGES=(
    libgtest-dev libgmock-dev libbenchmark-dev
    xvfb xauth dbus dbus-x11 xdotool python3
    chromium
    x11-utils libxcb1-dev
    dpkg-dev file desktop-file-utils appstream lintian devscripts binutils
    clang-format-14
    xfsprogs e2fsprogs
)
# What the lock analysis in scripts/test needs.
ANALYSIS_PACKAGES=(clang-16)
# What building the libFuzzer targets in tests/fuzz/ needs (not part of CI).
FUZZ_PACKAGES=(clang-16 libclang-rt-16-dev)
