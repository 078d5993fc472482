#!/usr/bin/env bash
# One format and one naming convention for the C++ sources.
#
#   scripts/lib/style.sh check   fails when a tracked *.cpp/*.hpp is not as
#                                .clang-format lays it out, or when an
#                                enumerator or constant is misnamed
#   scripts/lib/style.sh fix     formats every tracked *.cpp/*.hpp in place
#
# The formatter is pinned to one version: layouts differ between releases,
# so a check by any other version would fail on a tree formatted by this one.
set -euo pipefail
cd "$(dirname "$0")/../.."

CLANG_FORMAT=clang-format-14
CLANG_FORMAT_MAJOR=14

need_formatter() {
    if ! command -v "$CLANG_FORMAT" >/dev/null; then
        echo "style: $CLANG_FORMAT not found (Debian package clang-format-$CLANG_FORMAT_MAJOR)" >&2
        exit 2
    fi
    local version
    version=$("$CLANG_FORMAT" --version)
    if [[ "$version" != *"version $CLANG_FORMAT_MAJOR."* ]]; then
        echo "style: $CLANG_FORMAT is not release $CLANG_FORMAT_MAJOR: $version" >&2
        exit 2
    fi
}

# Tracked C++ sources, NUL-separated.
sources() {
    git ls-files -z -- '*.cpp' '*.hpp'
}

case "${1:-}" in
    check)
        need_formatter
        status=0
        sources | xargs -0 -r "$CLANG_FORMAT" --style=file --dry-run --Werror || status=1
        python3 scripts/lib/naming.py --self-test >/dev/null || status=1
        sources | xargs -0 -r python3 scripts/lib/naming.py || status=1
        exit "$status"
        ;;
    fix)
        need_formatter
        sources | xargs -0 -r "$CLANG_FORMAT" --style=file -i
        ;;
    *)
        echo "usage: $0 check|fix" >&2
        exit 2
        ;;
esac
