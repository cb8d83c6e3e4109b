#!/usr/bin/env bash
# Builds the Debian package and checks what it carries.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work" >/dev/null)
deb=$(ls "$work"/*.deb)
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for want in 'libnvrkit.so.1$' 'libnvrhostutil.so.1$' 'libnvrfdwatch.so.1$' 'include/nvrkit/nvrkit.h$' \
            'cmake/nvrkit/nvrkitConfig.cmake$' 'pkgconfig/nvrkit.pc$' 'usr/bin/nvrctl$'; do
  grep -qE "$want" <<<"$contents" || { echo "package lacks $want"; exit 1; }
done
depends=$(dpkg-deb -f "$deb" Depends)
for want in libjson-c libpng libstdc++ libssl3; do
  grep -q "$want" <<<"$depends" || { echo "package does not depend on $want: $depends"; exit 1; }
done
# Each dependency named once.
dups=$(tr ',' '\n' <<<"$depends" | awk '{print $1}' | sort | uniq -d)
[ -z "$dups" ] || { echo "dependencies named twice: $dups"; exit 1; }
# The tool runs from the unpacked tree with its own libraries, no search path set.
dpkg-deb -x "$deb" "$work/root"
env -u LD_LIBRARY_PATH "$work/root/usr/bin/nvrctl" b64 encode --text nvr | grep -qx bnZy ||
  { echo "the packaged nvrctl does not run"; exit 1; }
echo "$(basename "$deb"): complete"
