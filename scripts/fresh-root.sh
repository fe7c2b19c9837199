#!/usr/bin/env bash
# Runs the README's two set-up commands as a new user meets them: in a
# minimal Debian 12 root (the apt variant plus git and ca-certificates), from
# a clean clone of this checkout's HEAD, with an empty environment and no
# /etc/hosts, twice in a row. Run as root; needs mmdebstrap and unshare.
#
#   bash scripts/fresh-root.sh [ROOT_DIR]      (default: /var/tmp/plinkard-fresh)
#
# Each command's output lands in ROOT_DIR.logs/, and its time and result are
# printed at the end. The root is made anew on every run.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
root=${1:-/var/tmp/plinkard-fresh}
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
echo "== making $root"
mmdebstrap --variant=apt --include=git,ca-certificates bookworm "$root" \
  >"$logs/mmdebstrap.log" 2>&1
# What a bare root lacks and a container often lacks too.
rm -f "$root/etc/hosts"

git clone -q --no-hardlinks "$src" "$root/work/main"

# One command inside the root: private mounts and PID namespace, the root's
# own /proc, /dev, /dev/pts, /dev/shm and /tmp, and nothing of this
# environment but a PATH.
inside() {
  unshare --mount --pid --fork --mount-proc="$root/proc" bash -c '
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
    [ "$r" = passed ] || tail -40 "$log"
  done
done

echo
echo "== fresh root summary"
printf '%s\n' "${results[@]}"
exit "$status"
