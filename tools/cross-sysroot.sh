#!/bin/bash
# Fetches the libraries a cross build of the tests links (json-c, OpenSSL's libcrypto,
# googletest and gmock) as Debian packages of another architecture and unpacks them into a
# sysroot. Installing them with dpkg beside the host's would clash with the host's own versions
# of the same packages, so apt runs with a state and cache of its own under DIR and the host's
# dpkg database is never touched. The C library and libstdc++ come with the cross compiler.
#
#   tools/cross-sysroot.sh ARCH DIR      e.g. tools/cross-sysroot.sh s390x build-s390x/sysroot
#
# The sysroot ends up in DIR/root; a second run with the same package list does nothing.
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 ARCH DIR" >&2
    exit 2
fi
arch=$1
dir=$(mkdir -p "$2" && cd "$2" && pwd)
packages=(libjson-c5 libjson-c-dev libssl3 libssl-dev libgtest-dev libgmock-dev)

root=$dir/root
stamp=$root/.packages
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$arch ${packages[*]}" ]; then
    exit 0
fi

apt_dir=$dir/apt
rm -rf "$apt_dir" "$root"
mkdir -p "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/debs" "$root"
: >"$apt_dir/state/status"
# The host's sources and keys, another architecture, and nothing of the host's package state.
apt_opts=(-q -o "APT::Architecture=$arch" -o "APT::Architectures=$arch"
    -o "Dir::State=$apt_dir/state" -o "Dir::State::status=$apt_dir/state/status"
    -o "Dir::Cache=$apt_dir/cache")
# As root apt hands downloads to its sandbox user, who cannot write here.
if [ "$(id -u)" = 0 ]; then
    apt_opts+=(-o APT::Sandbox::User=root)
fi

echo "cross-sysroot: fetching ${packages[*]} for $arch"
apt-get "${apt_opts[@]}" update >"$apt_dir/update.log" 2>&1 || {
    cat "$apt_dir/update.log" >&2
    exit 1
}
(cd "$apt_dir/debs" && apt-get "${apt_opts[@]}" download "${packages[@]}") >"$apt_dir/download.log" 2>&1 || {
    cat "$apt_dir/download.log" >&2
    exit 1
}
for deb in "$apt_dir"/debs/*.deb; do
    dpkg-deb -x "$deb" "$root"
done
echo "$arch ${packages[*]}" >"$stamp"
