#!/usr/bin/env bash
# in-layout.sh LAYOUT PROGRAM [ARGS...]: runs a program in a network
# namespace of its own whose interfaces are the layout's (see
# netns-layout.sh beside this file), with QM_NETNS_LAYOUT set, bounded by
# QM_LAYOUT_TIMEOUT seconds (300 unless set).  Fails when no namespace can
# be made: the program never sees this machine's networks.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
layout=$1
shift
if [ "${QM_IN_LAYOUT:-}" != "$layout" ]; then
    exec timeout "${QM_LAYOUT_TIMEOUT:-300}" unshare -rn env QM_IN_LAYOUT="$layout" "$0" "$layout" "$@"
fi
# A namespace of our own starts with nothing but its loopback device.
if [ "$(ip -o link show | wc -l)" != 1 ]; then
    echo "in-layout.sh: not in a fresh network namespace; refusing to add devices" >&2
    exit 1
fi
source "$root/scripts/lib/netns-layout.sh"
make_layout "$layout" || { echo "cannot make the '$layout' interfaces" >&2; exit 1; }
QM_NETNS_LAYOUT=$layout exec "$@"
