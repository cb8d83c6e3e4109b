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
            'cmake/nvrkit/nvrkitConfig.cmake$' 'pkgconfig/nvrkit.pc$'; do
  grep -qE "$want" <<<"$contents" || { echo "package lacks $want"; exit 1; }
done
dpkg-deb -f "$deb" Depends | grep -q libjson-c || { echo "package does not depend on json-c"; exit 1; }
echo "$(basename "$deb"): complete"
