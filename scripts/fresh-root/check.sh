#!/usr/bin/env bash
# Proves that `make setup` is all a new machine needs: makes a minimal Debian 12 root
# (debootstrap minbase with git, make and ca-certificates), runs `make setup` in it, configures
# the plain build there and builds the probe of cmake/probe, which includes and links every
# external library of the build and runs its generators, the eBPF tool chain, the sanitizers and
# the fuzzer. FULL=1 also builds what `make run` runs. A package missing from setup fails it.
#
# The minbase root is kept as a tarball under FRESH_ROOT_CACHE, keyed by release and mirror, with
# the packages apt downloaded; it is made before `make setup` ever runs in it. Everything
# mounted is mounted in a private mount namespace and unmounted on the way out.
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
  tar --numeric-owner -C "$made" -cf "$cache/minbase.tar.new" .
  mv "$cache/minbase.tar.new" "$cache/minbase.tar"
  rm -rf --one-file-system "$made"
  trap - EXIT
fi

root=$(mktemp -d /var/tmp/norvane-fresh-root.XXXXXX)
# The mounts live in the namespace below, so the host never sees them and this removal never
# descends into them.
trap 'rm -rf --one-file-system "$root"' EXIT
step "unpack the minbase root" tar --numeric-owner -C "$root" -xpf "$cache/minbase.tar"
# The root is thrown away after the check: dpkg need not sync each file it unpacks.
echo force-unsafe-io > "$root/etc/dpkg/dpkg.cfg.d/norvane-fresh-root"

# The clone's commit with the working tree's files over it, so that a change can be checked
# before it is committed.
mkdir "$root/src"
git -C "$root/src" init -q
git -C "$root/src" fetch -q --depth 1 "file://$source_dir" HEAD
git -C "$root/src" checkout -q FETCH_HEAD
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
  tar --null -T - -cf - | tar -C "$root/src" -xf -

inside=(make setup)
configure=(make build/build.ninja CMAKE_ARGS=-DNORVANE_PROBE=ON)
probe=(cmake --build build -j "$jobs" --target fresh-root-probe)
run_build=(make run-programs BUILD_JOBS="$jobs")

unshare --mount --propagation private bash -euo pipefail -s -- "$root" "$cache" "$full" \
  "${inside[*]}" "${configure[*]}" "${probe[*]}" "${run_build[*]}" <<'INNER'
root=$1 cache=$2 full=$3
mounted=()
unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount "${mounted[i]}" || umount -l "${mounted[i]}"; done
}
trap unmount_all EXIT
mount_at() { mount "$@"; mounted+=("${!#}"); }
mount_at -t proc proc "$root/proc"
mount_at -t sysfs -o ro sysfs "$root/sys"
mount_at --bind /dev "$root/dev"
mount_at -t tmpfs -o size=64m fresh-root-shm "$root/dev/shm"
mount_at --bind "$cache/archives" "$root/var/cache/apt/archives"
cp /etc/resolv.conf "$root/etc/resolv.conf"

in_root() {
  local name=$1; shift
  echo "=== fresh root: $name"
  local TIMEFORMAT="=== fresh root: $name took %0R s"
  time chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TERM=dumb bash -c "cd /src && $*"
}
in_root "make setup" "$4"
in_root "configure" "$5"
in_root "probe" "$6"
if [ "$full" = 1 ]; then in_root "make run's programs" "$7"; fi
INNER
echo "=== fresh root: passed"
