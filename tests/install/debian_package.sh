#!/usr/bin/env bash
# usage: debian_package.sh BUILD_DIR SOURCE_DIR
# Builds the four Debian packages, checks what each carries and depends on and
# that lintian finds nothing at warning level, then unpacks them into a
# throwaway root and uses them as a developer would: a consumer built with
# find_package and with pkg-config, the man page, the tool.
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work" >/dev/null)
arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
libdir=usr/lib/$arch
fail() { echo "$*"; exit 1; }

deb() { ls "$work"/"$1"_*.deb 2>/dev/null || fail "no $1 package among: $(ls "$work")"; }
contents() { dpkg-deb -c "$(deb "$1")" | awk '{print $6}'; }
expect_files() {  # package, patterns...
  local pkg=$1 have
  shift
  have=$(contents "$pkg")
  for want in "$@"; do grep -qE "$want" <<<"$have" || fail "$pkg lacks $want"; done
}
expect_none() {  # package, patterns...
  local pkg=$1 have
  shift
  have=$(contents "$pkg")
  for unwanted in "$@"; do ! grep -qE "$unwanted" <<<"$have" || fail "$pkg carries $unwanted"; done
}

expect_files libnvrkit1 "^\./$libdir/libnvrkit\.so\.1$" '^\./usr/share/doc/libnvrkit1/copyright$' \
  '^\./usr/share/doc/libnvrkit1/changelog(\.Debian)?\.gz$'
expect_none libnvrkit1 '\.so$' '^\./usr/include/' '^\./usr/bin/' 'libnvrhostutil' 'libnvrfdwatch'
# The platform stand-ins in a package of their own, which a recorder's own
# platform package can take the place of.
expect_files libnvrkit-platform1 "^\./$libdir/libnvrhostutil\.so\.1$" "^\./$libdir/libnvrfdwatch\.so\.1$" \
  '^\./usr/share/doc/libnvrkit-platform1/copyright$' '^\./usr/share/doc/libnvrkit-platform1/changelog(\.Debian)?\.gz$'
expect_none libnvrkit-platform1 '\.so$' '^\./usr/include/' '^\./usr/bin/' 'libnvrkit\.so'
expect_files libnvrkit-dev '^\./usr/include/nvrkit/nvrkit\.h$' '^\./usr/include/nvrkit/version\.h$' \
  "^\./$libdir/libnvrkit\.so$" "^\./$libdir/cmake/nvrkit/nvrkitConfig\.cmake$" "^\./$libdir/pkgconfig/nvrkit\.pc$" \
  '^\./usr/share/doc/libnvrkit-dev/copyright$' '^\./usr/share/doc/libnvrkit-dev/changelog(\.Debian)?\.gz$'
expect_none libnvrkit-dev '\.so\.1' '^\./usr/bin/'
expect_files nvrctl '^\./usr/bin/nvrctl$' '^\./usr/share/man/man1/nvrctl\.1\.gz$' \
  '^\./usr/share/bash-completion/completions/nvrctl$' '^\./usr/share/doc/nvrctl/copyright$' \
  '^\./usr/share/doc/nvrctl/changelog(\.Debian)?\.gz$'
expect_none nvrctl '\.so' '^\./usr/include/'

# Dependencies, as dpkg-deb -I shows them: each named once.
depends() { dpkg-deb -I "$(deb "$1")" | sed -n 's/^ Depends: //p'; }
expect_depends() {  # package, names (extended regular expressions)...
  local pkg=$1 have dups
  shift
  have=$(depends "$pkg")
  for want in "$@"; do tr ',' '\n' <<<"$have" | awk '{print $1}' | grep -qxE "$want" ||
    fail "$pkg does not depend on $want: $have"; done
  dups=$(tr ',' '\n' <<<"$have" | awk '{print $1}' | sort | uniq -d)
  [ -z "$dups" ] || fail "$pkg names dependencies twice: $dups"
}
# TLS (OpenSSL's libssl3, libssl3t64 on newer releases) and discovery's XML
# parser (pugixml) come from shlibdeps, as json-c does.
ssl='libssl3(t64)?' pugixml='libpugixml1(v5)?'
expect_depends libnvrkit1 libc6 libjson-c5 'libstdc\+\+6' "$ssl" "$pugixml"
depends libnvrkit1 | tr ',' '\n' | grep -qx ' *libnvrkit-platform1 | nvr-platform-abi1' ||
  fail "libnvrkit1 does not depend on libnvrkit-platform1 | nvr-platform-abi1: $(depends libnvrkit1)"
field() { dpkg-deb -f "$(deb "$1")" "$2"; }  # package, field
[ "$(field libnvrkit-platform1 Provides)" = nvr-platform-abi1 ] || fail "libnvrkit-platform1 Provides: $(field libnvrkit-platform1 Provides)"
for f in Breaks Replaces; do
  grep -qE '^libnvrkit1 \(<< [0-9.]+-1~\)$' <<<"$(field libnvrkit-platform1 $f)" ||
    fail "libnvrkit-platform1 $f: $(field libnvrkit-platform1 $f)"
done
# Every package's synopsis is its own.
[ "$(field nvrctl Description | head -n1)" = "tool to talk to cameras and check a recorder's network" ] ||
  fail "nvrctl's synopsis: $(field nvrctl Description | head -n1)"
# ldconfig runs by its trigger, with no maintainer scripts.
for p in libnvrkit1 libnvrkit-platform1; do
  scripts=$(dpkg-deb --ctrl-tarfile "$(deb $p)" | tar t | sed 's|^\./||' | grep -E '^(pre|post)(inst|rm)$' || true)
  [ -z "$scripts" ] || fail "$p has maintainer scripts: $scripts"
  [ "$(dpkg-deb -I "$(deb $p)" triggers)" = "activate-noawait ldconfig" ] || fail "$p lacks the ldconfig trigger"
done
# lintian: nothing at warning level or above, and no hardening left out.
command -v lintian >/dev/null || fail "lintian is not installed (apt-get install lintian)"
findings=$(lintian --fail-on warning --display-info "$work"/*.deb 2>&1 | { grep -v 'running with root privileges' || true; }) ||
  fail "lintian: $findings"
! grep -E 'hardening-no-(relro|bindnow|fortify-functions|stackprotector).*(libnvrkit\.so|nvrctl$|bin/nvrctl)' <<<"$findings" ||
  fail "lintian: hardening missing: $findings"
# The maintainer of every package is the configured contact.
contact=$(sed -n 's/^NVRKIT_PACKAGE_CONTACT:STRING=//p' "$build/CMakeCache.txt")
for p in libnvrkit1 libnvrkit-platform1 libnvrkit-dev nvrctl; do
  [ "$(field $p Maintainer)" = "$contact" ] || fail "$p Maintainer: $(field $p Maintainer), not $contact"
done
expect_depends libnvrkit-dev libnvrkit1 libjson-c-dev libssl-dev
# nvrctl's built-in camera simulator speaks TLS and WS-Discovery itself.
expect_depends nvrctl libnvrkit1 libpng16-16 "$ssl" "$pugixml"
depends libnvrkit-dev | grep -q "libnvrkit1 (= " || fail "libnvrkit-dev does not pin its libnvrkit1: $(depends libnvrkit-dev)"
dpkg-deb -I "$(deb libnvrkit1)" shlibs | grep -q "^libnvrkit 1 libnvrkit1" || fail "libnvrkit1 has no shlibs entry"

root=$work/root
for p in libnvrkit1 libnvrkit-platform1 libnvrkit-dev nvrctl; do dpkg-deb -x "$(deb "$p")" "$root"; done

# The packages install into the loader's normal path: no RUNPATH or RPATH.
while IFS= read -r f; do
  if readelf -d "$f" 2>/dev/null | grep -qE 'RPATH|RUNPATH'; then fail "$f carries $(readelf -d "$f" | grep -E 'RPATH|RUNPATH')"; fi
done < <(find "$root" -type f \( -name '*.so*' -o -path '*/bin/*' \))
zcat "$root/usr/share/doc/nvrctl/changelog.Debian.gz" | head -n1 | grep -q "^nvrctl (" || fail "nvrctl's changelog is not a Debian changelog"

export LD_LIBRARY_PATH=$root/$libdir

# The tool runs, and its man page renders.
version=$("$root/usr/bin/nvrctl" --version) || fail "the packaged nvrctl does not run"
grep -qE '^nvrctl 1\.[0-9]+\.[0-9]+ \(libnvrkit 1\.[0-9]+\.[0-9]+\)$' <<<"$version" || fail "nvrctl --version: $version"
page=$(MANWIDTH=80 man -l "$root/usr/share/man/man1/nvrctl.1.gz" 2>&1) || fail "man -l failed: $page"
for want in NAME SYNOPSIS "Exit status:" "--password-env" "SECONDS"; do
  grep -q -- "$want" <<<"$page" || fail "the man page lacks $want"
done

# A consumer of the development package: find_package(nvrkit) ...
cmake -S "$src/examples" -B "$work/cmake-consumer" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$work/cmake-consumer" >/dev/null
"$work/cmake-consumer/nvrkit_example" | grep -q "frame header copied: ok" || fail "the find_package consumer does not run"
# ... and pkg-config nvrkit.
export PKG_CONFIG_PATH=$root/$libdir/pkgconfig
pkg-config --exists nvrkit || fail "pkg-config nvrkit: not found"
[ "$(pkg-config --modversion nvrkit)" = "$(sed -E 's/.*libnvrkit ([^)]*)\)/\1/' <<<"$version")" ] ||
  fail "pkg-config gives version $(pkg-config --modversion nvrkit), the library $version"
# shellcheck disable=SC2046
c++ -std=c++17 "$src/examples/example.cpp" -o "$work/pc-consumer" $(pkg-config --cflags --libs nvrkit)
"$work/pc-consumer" | grep -q "frame header copied: ok" || fail "the pkg-config consumer does not run"
echo "libnvrkit1, libnvrkit-platform1, libnvrkit-dev, nvrctl: complete"
