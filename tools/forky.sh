#!/usr/bin/env bash
# The project's toolchain: a Debian "forky" root made with debootstrap from Debian's packages,
# plus the header-only xsf library taken from SciPy's source distribution (pinned below).
# Sourced by ./dev; `forky_ensure` creates the root on first use, `forky_run` runs a command in it
# with the checkout bind-mounted at /src (a private mount namespace, so nothing outlives the run).
set -euo pipefail

FORKY_SCRIPT_VERSION=3
FORKY_PACKAGES="python3.14 python3 python3-dev python3-numpy python3-scipy python3-pybind11 pybind11-dev
python3-pytest python3-hypothesis python3-mpmath python3-scikit-build-core python3-pip python3.13
g++ cmake ninja-build libgtest-dev gdb valgrind binutils ca-certificates"
# xsf ships inside SciPy's sdist; this is the version of forky's python3-scipy, so that tests can
# compare our Hankel values with scipy.special, which wraps the same routines.
XSF_SCIPY_VERSION=1.17.1
XSF_SCIPY_SHA256=95d8e012d8cb8816c226aef832200b1d45109ed4464303e997c5b13122b297c0

FORKY_CACHE=${SEAMFIELD_FORKY_CACHE:-/var/cache/seamfield-forky}

forky_key() {
  printf '%s\n%s\n%s\n%s\n' "$FORKY_SCRIPT_VERSION" "$FORKY_PACKAGES" "$XSF_SCIPY_VERSION" "$XSF_SCIPY_SHA256" |
    sha256sum | cut -c1-16
}

FORKY_ROOT="$FORKY_CACHE/root-$(forky_key)"

# The mirror comes from the host's own apt configuration.
forky_mirror() {
  local m=""
  if compgen -G '/etc/apt/sources.list.d/*.sources' >/dev/null; then
    m=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/*.sources)
  fi
  if [ -z "$m" ] && [ -f /etc/apt/sources.list ]; then
    m=$(awk '$1 == "deb" {for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' /etc/apt/sources.list)
  fi
  # the security archive has no forky suite; the main archive is what we need
  m=${m%-security}
  [ -n "$m" ] || { echo "forky: no apt mirror found in the host's sources" >&2; return 1; }
  echo "$m"
}

forky_fetch_xsf() {  # $1 = destination include directory
  local dest=$1 tmp
  tmp=$(mktemp -d)
  python3 - "$XSF_SCIPY_VERSION" "$tmp/scipy.tar.gz" <<'PY'
import json, sys, urllib.request
version, out = sys.argv[1], sys.argv[2]
meta = json.load(urllib.request.urlopen("https://pypi.org/pypi/scipy/json", timeout=120))
sdists = [u for u in meta["releases"][version] if u["packagetype"] == "sdist"]
with urllib.request.urlopen(sdists[0]["url"], timeout=600) as r, open(out, "wb") as f:
    while chunk := r.read(1 << 20):
        f.write(chunk)
PY
  echo "$XSF_SCIPY_SHA256  $tmp/scipy.tar.gz" | sha256sum -c --quiet - ||
    { echo "forky: scipy sdist checksum mismatch" >&2; rm -rf "$tmp"; return 1; }
  tar -xzf "$tmp/scipy.tar.gz" -C "$tmp" "scipy-$XSF_SCIPY_VERSION/subprojects/xsf/include" \
    "scipy-$XSF_SCIPY_VERSION/subprojects/xsf/LICENSE"
  mkdir -p "$dest"
  cp -r "$tmp/scipy-$XSF_SCIPY_VERSION/subprojects/xsf/include/xsf" "$dest/"
  cp "$tmp/scipy-$XSF_SCIPY_VERSION/subprojects/xsf/LICENSE" "$dest/xsf/LICENSE"
  rm -rf "$tmp"
}

forky_create() {
  local mirror staging
  command -v debootstrap >/dev/null || {
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
  }
  mirror=$(forky_mirror)
  staging="$FORKY_ROOT.staging"
  rm -rf "$staging"
  mkdir -p "$FORKY_CACHE"
  echo "forky: creating $FORKY_ROOT from $mirror (once; reused afterwards)" >&2
  local t0=$SECONDS
  # Debian 12's debootstrap has no forky script; sid's works for forky.
  debootstrap --variant=minbase --include="$(echo $FORKY_PACKAGES | tr ' ' ',')" \
    forky "$staging" "$mirror" /usr/share/debootstrap/scripts/sid >"$FORKY_CACHE/debootstrap.log" 2>&1 ||
    { tail -n 30 "$FORKY_CACHE/debootstrap.log" >&2; return 1; }
  forky_fetch_xsf "$staging/usr/local/include"
  rm -rf "$staging/var/cache/apt/archives/"*.deb
  mv "$staging" "$FORKY_ROOT"
  echo "forky: root ready in $((SECONDS - t0)) s, $(du -sh "$FORKY_ROOT" | cut -f1)" >&2
}

forky_ensure() {
  [ -d "$FORKY_ROOT" ] && return 0
  mkdir -p "$FORKY_CACHE"
  exec 9>"$FORKY_CACHE/lock"
  flock 9
  [ -d "$FORKY_ROOT" ] || forky_create
  flock -u 9
}

# forky_run SRC CMD...: run CMD inside the root, SRC mounted at /src, working directory /src.
forky_run() {
  local src=$1; shift
  forky_ensure
  SRC="$src" ROOT="$FORKY_ROOT" unshare --mount --propagation private --fork bash -c '
    set -e
    mkdir -p "$ROOT/src"
    mount --bind "$SRC" "$ROOT/src"
    mount -t proc proc "$ROOT/proc"
    mount --rbind /dev "$ROOT/dev"
    mount -t tmpfs tmpfs "$ROOT/tmp"
    [ -d /dev/shm ] && mount -t tmpfs tmpfs "$ROOT/dev/shm" || true
    # a clean environment; the few variables that steer a run pass through only when set
    pass=()
    for v in CI OMP_NUM_THREADS SEAMFIELD_BUILD_DIR SEAMFIELD_CMAKE_ARGS SEAMFIELD_TEST_ARGS; do
      [ -n "${!v+x}" ] && pass+=("$v=${!v}")
    done
    exec chroot "$ROOT" /usr/bin/env -i HOME=/root PATH=/usr/local/bin:/usr/bin:/bin \
      LANG=C.UTF-8 TERM="${TERM:-dumb}" "${pass[@]}" \
      /bin/bash -c "cd /src && exec \"\$@\"" bash "$@"
  ' bash "$@"
}
