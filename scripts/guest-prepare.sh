#!/usr/bin/env bash
# Prepares the small Linux guest in which the real-driver tests run
# (tests/realdriver): Debian's kernel with the serial drivers as modules
# (8250, ftdi_sio, cdc-acm, dummy_hcd and g_serial for a CDC-ACM pair) and a
# busybox initramfs whose init mounts the host's root read-only and runs the
# commands the host sends. Prints the directory that holds vmlinuz and
# initramfs.gz. Cached outside the clone, keyed by kernel package version,
# busybox version and the guest's init, so that a machine prepares it once.
# Downloads only Debian packages; installs nothing on the host.
#   U517_GUEST_CACHE  cache root (default /var/cache/517utility-build, or
#                     $XDG_CACHE_HOME/517utility-build when not root)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
init=$here/../tests/realdriver/guest-init.sh
# The drivers the tests use and what the guest itself needs (virtio for the
# shared folders and the command channel, xHCI for QEMU's USB adapters).
modules=(virtio_pci 9pnet_virtio 9p virtio_console xhci_pci usbserial ftdi_sio cdc_acm dummy_hcd usb_f_acm g_serial usbmon)

die() { echo "guest-prepare: $*" >&2; exit 1; }
command -v busybox >/dev/null || die "busybox is missing (Debian package busybox-static)"
busybox=$(command -v busybox)

if [ -n "${U517_GUEST_CACHE:-}" ]; then root=$U517_GUEST_CACHE
elif [ "$(id -u)" -eq 0 ]; then root=/var/cache/517utility-build
else root=${XDG_CACHE_HOME:-$HOME/.cache}/517utility-build
fi
mkdir -p "$root"

# The kernel package the metapackage stands for today.
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}'
}
package=$(kernel_package)
if [ -z "$package" ] && [ "$(id -u)" -eq 0 ]; then
  apt-get -o DPkg::Lock::Timeout=600 update -qq >&2 || true
  package=$(kernel_package)
fi
[ -n "$package" ] || die "apt does not know linux-image-amd64 (run apt-get update as root)"
version=$(apt-cache policy "$package" | awk '/Candidate:/ {print $2; exit}')
key=$( { echo "$package $version"; "$busybox" | head -1; printf '%s\n' "${modules[@]}"; cat "$init" "$0"; } |
      sha256sum | cut -c1-12)
dir=$root/guest-${package#linux-image-}-$key
if [ -f "$dir/done" ]; then echo "$dir"; exit 0; fi

# One preparation at a time per cache; whoever waited finds it done.
exec 9>"$root/guest.lock"
flock 9
if [ -f "$dir/done" ]; then echo "$dir"; exit 0; fi

work=$(mktemp -d "$root/guest-tmp.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "Preparing the test guest in $dir ($package $version)." >&2
if ! (cd "$work" && apt-get download "$package=$version" >/dev/null 2>&1); then
  # The package lists are older than the archive: once more with new
  # ones, which may name another kernel package (and so another cache key).
  if [ "$(id -u)" -eq 0 ] && [ -z "${U517_GUEST_LISTS_UPDATED:-}" ]; then
    rm -rf "$work"
    apt-get -o DPkg::Lock::Timeout=600 update -qq >&2 || true
    U517_GUEST_LISTS_UPDATED=1 exec bash "$0"
  fi
  die "cannot download $package $version"
fi
dpkg-deb -x "$work"/linux-image-*.deb "$work/kernel"
kver=$(ls "$work/kernel/lib/modules")
moddir=$work/kernel/lib/modules/$kver

# The named modules and everything they depend on.
rootfs=$work/rootfs
mkdir -p "$rootfs/bin" "$rootfs/lib/modules/$kver"
declare -A copied=()
add_module() {
  local name=${1//-/_} file dep
  [ -n "${copied[$name]:-}" ] && return
  file=$(find "$moddir/kernel" -name "$name.ko" -o -name "${name//_/-}.ko" | head -1)
  [ -n "$file" ] || die "module $name is not in $package"
  copied[$name]=1
  mkdir -p "$rootfs/lib/modules/$kver/$(dirname "${file#"$moddir"/}")"
  cp "$file" "$rootfs/lib/modules/$kver/${file#"$moddir"/}"
  # The module's own list of what it needs, from its .modinfo section.
  for dep in $(tr '\0' '\n' <"$file" | sed -n 's/^depends=//p' | head -1 | tr ',' ' '); do
    add_module "$dep"
  done
}
for m in "${modules[@]}"; do add_module "$m"; done
cp "$moddir"/modules.order "$moddir"/modules.builtin "$rootfs/lib/modules/$kver/"
"$busybox" depmod -b "$rootfs" "$kver"
cp "$busybox" "$rootfs/bin/busybox"
install -m 755 "$init" "$rootfs/init"

mkdir -p "$work/out"
cp "$work/kernel/boot/vmlinuz-$kver" "$work/out/vmlinuz"
(cd "$rootfs" && find . | "$busybox" cpio -o -H newc 2>/dev/null | gzip -1 >"$work/out/initramfs.gz")
echo "$package $version" >"$work/out/kernel-package"
rm -rf "$dir"
mv "$work/out" "$dir"
touch "$dir/done"
echo "$dir"
