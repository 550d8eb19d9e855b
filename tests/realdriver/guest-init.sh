#!/bin/busybox sh
# The test guest's init (scripts/guest-prepare.sh puts it into the
# initramfs). It loads the drivers, mounts the host's root read-only at
# /host with the guest's own /proc, /sys, /dev, /tmp and /run over it, so
# that the host's build runs unchanged against the guest's devices, mounts
# the writable results folder at the host's path of it, and then runs each
# command the host sends on the "agent" channel inside that root:
#   host -> guest:  ID COMMAND...       (one line; COMMAND runs with sh -c)
#   guest -> host:  ID STATUS           when it has ended
# Its standard output and error go to ID.out in the results folder. A
# COMMAND that starts with "!" runs in the initramfs instead (busybox, with
# modprobe for the guest's own modules). The line "poweroff" ends the guest. Kernel parameters: rd_results=PATH.
/bin/busybox mkdir -p /proc /sys /dev /host /tmp /sbin /usr/bin /usr/sbin
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts && mount -t devpts devpts /dev/pts
mount -t debugfs debugfs /sys/kernel/debug

say() { echo "guest: $*" >/dev/kmsg; }

# dummy_hcd with g_serial: a CDC-ACM adapter (ttyACM0) whose device side
# (ttyGS0) is in the guest too; it is pulled and plugged through the
# gadget's soft_connect.
for m in virtio_pci 9pnet_virtio 9p virtio_console xhci_pci ftdi_sio cdc_acm usbmon dummy_hcd g_serial; do
  modprobe "$m" || say "cannot load $m"
done

mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=524288 hostroot /host || say "no host root"
mount -t proc proc /host/proc
mount -t sysfs sysfs /host/sys
mount -t debugfs debugfs /host/sys/kernel/debug
mount -o bind /dev /host/dev
mount -t tmpfs tmpfs /host/tmp
mount -t tmpfs tmpfs /host/run
mkdir -p /host/run/lock /host/tmp/home
results=${rd_results:?}
mount -t 9p -o trans=virtio,version=9p2000.L,msize=524288 results "/host$results" || say "no results folder"

channel=
for p in /sys/class/virtio-ports/*; do
  [ "$(cat "$p/name" 2>/dev/null)" = agent ] && channel=/dev/${p##*/}
done
[ -n "$channel" ] || { say "no agent channel"; poweroff -f; }
exec 3<>"$channel"
echo "ready" >&3
while :; do
  if ! IFS= read -r line <&3; then
    # The host is not connected (yet): the channel reads end-of-file.
    sleep 0.1
    continue
  fi
  [ "$line" = poweroff ] && break
  id=${line%% *}
  command=${line#* }
  (
    case $command in
      !*) sh -c "${command#!}" ;;
      *) chroot /host /usr/bin/env -i HOME=/tmp/home LANG=C.UTF-8 \
           PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
           /bin/sh -c "$command" ;;
    esac >"/host$results/$id.out" 2>&1 </dev/null
    echo "$id $?" >&3
  ) &
done
sync
poweroff -f
