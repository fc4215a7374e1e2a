#!/usr/bin/env bash
# Proves that `make setup` is all a new machine needs: makes a minimal Debian 12 root
# (debootstrap minbase with git, make and ca-certificates), runs `make setup` in it, configures
# the plain build there and builds the probe of cmake/probe, which includes and links every
# external library of the build and runs its generators, the eBPF tool chain, the sanitizers and
# the fuzzer. FULL=1 also builds what `make run` runs. A package missing from setup fails it.
#
# The minbase root is kept as a tarball under FRESH_ROOT_CACHE, keyed by release and mirror, with
# the packages apt downloaded; it is made before `make setup` ever runs in it. The check unpacks
# it on a tmpfs in a private mount namespace.
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD
release=bookworm
full=${FULL:-0}
jobs=${BUILD_JOBS:-$(nproc)}

[ "$(id -u)" -eq 0 ] || {
  echo "check-fresh needs root (debootstrap, chroot and mounts): run it as root (sudo make check-fresh)" >&2
  exit 1
}

step() {
  local name=$1; shift
  echo "=== fresh root: $name"
  local TIMEFORMAT="=== fresh root: $name took %0R s"
  time "$@"
}

# The first mirror the host's apt sources name for the release.
host_mirror() {
  local file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    awk -v r="$release" '$1 == "deb" { i = 2; if ($2 ~ /^\[/) while ($i !~ /\]$/) i++; if ($2 ~ /^\[/) i++;
      if ($(i + 1) == r) { print $i; exit } }' "$file"
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk -v r="$release" 'function flush() { if (deb && suite) print uri; deb = suite = 0; uri = "" }
      /^[ \t]*$/ { flush(); next }
      /^Types:/ { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
      /^URIs:/ { uri = $2 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == r) suite = 1 }
      END { flush() }' "$file"
  done
}

step "debootstrap on the host" bash scripts/setup.sh debootstrap
mirror=$(host_mirror | head -1)
mirror=${mirror:-http://deb.debian.org/debian}
cache=${FRESH_ROOT_CACHE:-/var/cache/norvane-fresh-root}/$release-$(printf '%s' "${mirror%/}" | tr -c 'A-Za-z0-9.-' _)
mkdir -p "$cache/archives/partial"
# One check at a time per cache: they share the tarball and apt's download folder.
exec 9>"$cache/lock"
flock 9

if [ ! -s "$cache/minbase.tar" ]; then
  made=$(mktemp -d /var/tmp/norvane-minbase.XXXXXX)
  trap 'rm -rf --one-file-system "$made"' EXIT
  step "debootstrap $release from $mirror" debootstrap --variant=minbase \
    --include=git,make,ca-certificates --cache-dir="$cache/archives" "$release" "$made" "$mirror"
  # mktemp made the folder 0700, and the tarball keeps the mode of its top: a root that only
  # root can enter fails every test that drops to another user.
  chmod 0755 "$made"
  tar --numeric-owner -C "$made" -cf "$cache/minbase.tar.new" .
  mv "$cache/minbase.tar.new" "$cache/minbase.tar"
  rm -rf --one-file-system "$made"
  trap - EXIT
fi

# The root lives on a tmpfs of a private mount namespace, with everything else mounted there: the
# host never sees the mounts, and they all go when the check ends, however it ends.
root=$(mktemp -d /var/tmp/norvane-fresh-root.XXXXXX)
trap 'rmdir "$root"' EXIT
commands=("make setup" "make build/build.ninja CMAKE_ARGS=-DNORVANE_PROBE=ON"
          "cmake --build build -j $jobs --target fresh-root-probe" "make run-programs BUILD_JOBS=$jobs")
unshare --mount --propagation private bash -euo pipefail -s -- "$root" "$cache" "$source_dir" \
  "$full" "${commands[@]}" <<'INNER'
root=$1 cache=$2 source_dir=$3 full=$4
shift 4
mounted=()
unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount "${mounted[i]}" || umount -l "${mounted[i]}"; done
}
trap unmount_all EXIT
mount_at() { mount "$@"; mounted+=("${!#}"); }
step() {
  local name=$1; shift
  echo "=== fresh root: $name"
  local TIMEFORMAT="=== fresh root: $name took %0R s"
  time "$@"
}
in_root() {
  step "$1" chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TERM=dumb bash -c "cd /src && $1"
}

mount_at -t tmpfs -o size=12g,mode=0755 norvane-fresh-root "$root"
step "unpack the minbase root" tar --numeric-owner -C "$root" -xpf "$cache/minbase.tar"
# A tarball cached before that chmod has a 0700 top.
chmod 0755 "$root"
# The root is thrown away after the check: dpkg need not sync each file it unpacks.
echo force-unsafe-io > "$root/etc/dpkg/dpkg.cfg.d/norvane-fresh-root"
cp /etc/resolv.conf "$root/etc/resolv.conf"

# The clone's commit with the working tree's files over it, so that a change can be checked
# before it is committed.
mkdir "$root/src"
git -C "$root/src" init -q
git -C "$root/src" fetch -q --depth 1 "file://$source_dir" HEAD
git -C "$root/src" checkout -q FETCH_HEAD
git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' file; do [ -e "$source_dir/$file" ] && printf '%s\0' "$file"; done |
  tar -C "$source_dir" --null -T - -cf - | tar -C "$root/src" -xf -

mount_at -t proc proc "$root/proc"
mount_at -t sysfs -o ro sysfs "$root/sys"
mount_at --bind /dev "$root/dev"
mount_at -t tmpfs -o size=64m fresh-root-shm "$root/dev/shm"
mount_at --bind "$cache/archives" "$root/var/cache/apt/archives"

in_root "$1"
in_root "$2"
in_root "$3"
if [ "$full" = 1 ]; then in_root "$4"; fi
INNER
echo "=== fresh root: passed"
