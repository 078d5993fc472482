#!/usr/bin/env bash
# Builds the .deb from the build in $1, unpacks it into a scratch root under
# $2 and checks what a desktop and a software centre read from it.
set -euo pipefail
build=$1
scratch=$2
id=org.korvelstrand.tarvex
rm -rf "$scratch"
mkdir -p "$scratch/out" "$scratch/root"

fail() { echo "FAIL: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; fail "cpack could not build the package"; }
debs=("$scratch"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}

# The dependencies are Debian packages, found from the linked libraries.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for needed in libwebkitgtk-6.0-4 libgtk-4-1 libglib2.0-0 libsystemd0 libc6 libstdc++6; do
    grep -q "\b$needed\b" <<<"$depends" || fail "Depends lacks $needed"
done

# The description a package manager shows: the summary, then the text, each
# line of it starting with one space.
description=$(dpkg-deb -f "$deb" Description)
want_description="TARVEX native shell for Linux desktops
 The shell a technician installs to run the TARVEX field-work application: it
 opens the TARVEX server's web application in its own window and adds an
 on-device queue for work recorded offline, an app lock and crash reports."
[ "$description" = "$want_description" ] ||
    fail "Description reads:
$description"

dpkg -x "$deb" "$scratch/root"
root=$scratch/root/usr
[ -x "$root/bin/tarvex-desktop" ] || fail "no program in /usr/bin"
for f in share/icons/hicolor/32x32/apps/$id.png share/icons/hicolor/48x48/apps/$id.png \
         share/icons/hicolor/128x128/apps/$id.png share/icons/hicolor/scalable/apps/$id.svg \
         share/applications/$id.desktop share/metainfo/$id.metainfo.xml; do
    [ -s "$root/$f" ] || fail "missing /usr/$f"
done
desktop-file-validate "$root/share/applications/$id.desktop" || fail "desktop entry"
grep -qx "StartupWMClass=$id" "$root/share/applications/$id.desktop" || fail "no StartupWMClass"
appstreamcli validate --no-net --explain "$root/share/metainfo/$id.metainfo.xml" || fail "metainfo"

# The packaged program answers without a display.
"$root/bin/tarvex-desktop" --version | grep -qx "tarvex-native [0-9.]*" || fail "--version"

# Hardening of the packaged program, as hardening-check (devscripts) reads it:
# PIE, read-only relocations, immediate binding, stack protector and
# stack-clash protection must not be "no". Fortify and control-flow
# protection are shown only: fortify finds no call whose buffer size is known
# only at run time, and Debian 12's C start files carry no CET marking, so the
# linker drops it from every program.
hardening=$(hardening-check "$root/bin/tarvex-desktop" 2>&1) || true
echo "$hardening"
for feature in "Position Independent Executable" "Read-only relocations" "Immediate binding" \
               "Stack protected" "Stack clash protection"; do
    line=$(grep -F " $feature: " <<<"$hardening") || fail "hardening-check says nothing of $feature"
    case ${line#*: } in no*) fail "hardening:$line" ;; esac
done
# hardening-check knows only the probe loop of stack-clash protection and says
# "unknown" for a program whose large frames are probed page by page; the
# probes themselves show that it was built with the protection.
if grep -q "Stack clash protection: unknown" <<<"$hardening"; then
    objdump -d --no-show-raw-insn -M intel "$root/bin/tarvex-desktop" |
        grep -A1 -E '\ssub\s+rsp,0x1000$' | grep -qE '\sor\s+QWORD PTR \[rsp\],0x0$' ||
        fail "no stack-clash probes in the program"
fi

# Lintian: errors fail the check; warnings are shown.
lintian --tag-display-limit 0 "$deb" >"$scratch/lintian.log" 2>&1 || true
cat "$scratch/lintian.log"
if grep -q '^E: ' "$scratch/lintian.log"; then fail "lintian reports errors"; fi
echo "package checks passed: $(basename "$deb")"
