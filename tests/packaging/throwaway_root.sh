#!/usr/bin/env bash
# Runs a command as root inside a throwaway copy of this machine's root file
# system: an overlay over / whose only writable layer is a tmpfs, in mount,
# network and PID namespaces of its own (unshare).  Whatever the command
# installs or changes lives in that tmpfs and is gone when the command ends;
# the machine's own root is never written.  Inside, the directory SHARE is
# mounted read-only at /qm-test, /tmp is empty, and the only network is a
# loopback interface of the namespace's own.
#   throwaway_root.sh SHARE COMMAND [ARG...]
# Exit status: the command's, or 90 when no throwaway root can be made here.
set -euo pipefail
cannot() { echo "throwaway root: $*" >&2; exit 90; }

if [ "${1:-}" != --inside ]; then
    [ $# -ge 2 ] || { echo "usage: throwaway_root.sh SHARE COMMAND [ARG...]" >&2; exit 2; }
    share=$(cd "$1" && pwd)
    shift
    [ "$(id -u)" = 0 ] || cannot "needs root (dpkg in it must own the system's files)"
    command -v unshare >/dev/null || cannot "unshare not found"
    # The overlay shows the root file system alone: the system's directories
    # must all be on it.
    for dir in /usr /etc /var /bin /lib; do
        [ "$(stat -L -c %d "$dir")" = "$(stat -c %d /)" ] || cannot "$dir is not on the root file system"
    done
    top=$(mktemp -d)
    trap 'rmdir "$top" 2>/dev/null || true' EXIT
    status=0
    unshare --mount --net --pid --fork --propagation private "$0" --inside "$top" "$share" "$@" || status=$?
    exit $status
fi

# In the new namespaces: mounts made here are seen by nothing outside, and
# all of them go when the last process here ends.
top=$2 share=$3
shift 3
mount -t tmpfs -o mode=0755 qm-throwaway "$top" || cannot "no tmpfs"
mkdir "$top/upper" "$top/work" "$top/root"
root=$top/root
mount -t overlay qm-throwaway -o "lowerdir=/,upperdir=$top/upper,workdir=$top/work" "$root" ||
    cannot "no overlay over /"
mount -t proc proc "$root/proc" || cannot "no /proc"
mount --rbind /dev "$root/dev" || cannot "no /dev"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp" || cannot "no /tmp"
mkdir -p "$root/qm-test"
mount --bind "$share" "$root/qm-test" && mount -o remount,bind,ro "$root/qm-test" || cannot "no /qm-test"
ip link set lo up 2>/dev/null || cannot "no loopback interface in the network namespace"
exec chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
