#!/usr/bin/env bash
# Runs the README's two set-up commands as a new user meets them: in a
# minimal Debian root of the given release (the apt variant plus git and
# ca-certificates), from a clean clone of this checkout's HEAD, with an empty
# environment and no /etc/hosts, twice in a row in the same root. Run as
# root; needs mmdebstrap (installed when missing) and unshare.
#
#   bash scripts/fresh-root.sh RELEASE [ROOT_DIR [CORES]]
#
# RELEASE is a Debian suite the mirror serves (trixie, bookworm). ROOT_DIR
# defaults to /var/tmp/plinkard-fresh-RELEASE; CORES (e.g. 0,1) pins every
# command to those cores, as a small CI machine has them. Each command's
# output lands in ROOT_DIR.logs/, and its time and result are printed at the
# end. The root is made anew on every run.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
release=${1:-}
if [ -z "$release" ]; then
  echo "usage: fresh-root.sh RELEASE [ROOT_DIR [CORES]]   (RELEASE: trixie, bookworm, ...)" >&2
  exit 2
fi
root=${2:-/var/tmp/plinkard-fresh-$release}
cores=${3:-}
logs=$root.logs

if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-root.sh: run as root" >&2
  exit 1
fi
command -v mmdebstrap >/dev/null || {
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q && apt-get install -y -q --no-install-recommends mmdebstrap
}

rm -rf "$root" "$logs"
mkdir -p "$logs"
echo "== making $root ($release)"
start=$(date +%s)
mmdebstrap --variant=apt --include=git,ca-certificates "$release" "$root" \
  >"$logs/mmdebstrap.log" 2>&1 || {
  tail -20 "$logs/mmdebstrap.log"
  exit 1
}
echo "   made in $(($(date +%s) - start))s"
# What a bare root lacks and a container often lacks too.
rm -f "$root/etc/hosts"

git clone -q --no-hardlinks "$src" "$root/work/main"

pin=()
[ -z "$cores" ] || pin=(taskset -c "$cores")

# One command inside the root: private mounts and PID namespace, the root's
# own /proc, /dev, /dev/pts, /dev/shm and /tmp, and nothing of this
# environment but a PATH. The network stays the machine's: the install
# reaches the package mirror; the tests and the demo take namespaces of
# their own.
inside() {
  "${pin[@]}" unshare --mount --pid --fork --mount-proc="$root/proc" bash -c '
    set -e
    root=$1; shift
    mount --rbind /dev "$root/dev"
    mount --make-rslave "$root/dev"
    mount -t sysfs sysfs "$root/sys" 2>/dev/null || true
    mount -t tmpfs tmpfs "$root/tmp"
    cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
    exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
      HOME=/root TERM=dumb /bin/bash -c "cd /work/main && $*"
  ' inside "$root" "$@"
}

results=()
status=0
for round in 1 2; do
  for cmd in "bash scripts/main-job.sh" "bash scripts/test-all.sh"; do
    name=$(echo "$cmd" | sed 's|.*/||; s|\.sh||')
    log="$logs/$name-$round.log"
    echo "== round $round: $cmd (log: $log)"
    start=$(date +%s)
    if inside "$cmd" >"$log" 2>&1; then r=passed; else r=FAILED; status=1; fi
    secs=$(($(date +%s) - start))
    results+=("round $round  $cmd  $r  ${secs}s")
    echo "   $r in ${secs}s"
    if [ "$r" = passed ]; then
      # The stages' own times, for the record.
      sed -n '/^== summary/,$p' "$log"
    else
      tail -40 "$log"
    fi
  done
done

echo
echo "== fresh root summary ($release${cores:+, cores $cores})"
printf '%s\n' "${results[@]}"
exit "$status"
