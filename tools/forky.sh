#!/usr/bin/env bash
# The project's toolchain: a Debian "forky" root made with debootstrap from Debian's packages,
# plus the header-only xsf library taken from SciPy's source distribution (pinned below).
# Sourced by ./dev; `forky_ensure` creates the root on first use, `forky_run` runs a command in it
# with the checkout bind-mounted at /src (a private mount namespace, so nothing outlives the run).
#   SEAMFIELD_FORKY_CACHE    where the roots live (/var/cache/seamfield-forky)
#   SEAMFIELD_DEBIAN_MIRROR  the Debian archive to bootstrap from (default: the host's own entry
#                            for it, else http://deb.debian.org/debian)
set -euo pipefail

FORKY_SCRIPT_VERSION=3
FORKY_PACKAGES="python3.14 python3 python3-dev python3-numpy python3-scipy python3-pybind11 pybind11-dev
python3-pytest python3-hypothesis python3-mpmath python3-scikit-build-core python3-pip python3.13
g++ cmake ninja-build libgtest-dev gdb valgrind binutils ca-certificates"
# xsf ships inside SciPy's sdist; this is the version of forky's python3-scipy, so that tests can
# compare our Hankel values with scipy.special, which wraps the same routines.
XSF_SCIPY_VERSION=1.17.1
XSF_SCIPY_SHA256=95d8e012d8cb8816c226aef832200b1d45109ed4464303e997c5b13122b297c0
XSF_PYPI_JSON=https://pypi.org/pypi/scipy/json

# The toolchain's versions, inside the root; the benchmark prints them with its figures. Written
# when the root is made, and into an older root that lacks it (it does not change the root's key).
FORKY_VERSIONS_FILE=/usr/local/share/seamfield/toolchain.json

FORKY_CACHE=${SEAMFIELD_FORKY_CACHE:-/var/cache/seamfield-forky}

forky_key() {
  printf '%s\n%s\n%s\n%s\n' "$FORKY_SCRIPT_VERSION" "$FORKY_PACKAGES" "$XSF_SCIPY_VERSION" "$XSF_SCIPY_SHA256" |
    sha256sum | cut -c1-16
}

FORKY_ROOT="$FORKY_CACHE/root-$(forky_key)"

# Debian's own archive from the host's apt sources (a third-party repository or the security
# archive has no forky suite), else the public one.
forky_mirror() {
  if [ -n "${SEAMFIELD_DEBIAN_MIRROR:-}" ]; then echo "$SEAMFIELD_DEBIAN_MIRROR"; return; fi
  local uris="" f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && uris+=$(awk '/^[ \t]*URIs:/ {for (i = 2; i <= NF; i++) print $i}' "$f")$'\n'
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && uris+=$(awk '$1 == "deb" {for (i = 2; i <= NF; i++) if ($i ~ /^[a-z+]+:\/\//) {print $i; break}}' "$f")$'\n'
  done
  uris=$(sed 's:/*$::' <<<"$uris")
  # an official mirror first (deb.debian.org, ftp.XX.debian.org), then any host's /debian (a
  # local mirror or a caching proxy of the archive)
  local m
  m=$(grep -E '^[a-z+]+://([^/]*\.)?debian\.org/debian$' <<<"$uris" | head -n 1 || true)
  [ -n "$m" ] || m=$(grep -E '^[a-z+]+://[^/]+/debian$' <<<"$uris" | head -n 1 || true)
  echo "${m:-http://deb.debian.org/debian}"
}

# forky_fetch_xsf DEST: the xsf headers (and licence) from the pinned SciPy sdist into DEST/xsf.
# Every exit path removes the temporary folder; a failure says in one line what to check.
forky_fetch_xsf() (
  dest=$1
  fail() { echo "forky: $1" >&2; exit 1; }
  tmp=$(mktemp -d) || fail "mktemp could not make a temporary folder; check TMPDIR"
  trap 'rm -rf "$tmp"' EXIT
  trap 'exit 1' INT TERM HUP
  python3 - "$XSF_PYPI_JSON" "$XSF_SCIPY_VERSION" "$tmp/scipy.tar.gz" <<'PY' || exit 1
import json, sys, urllib.request
index, version, out = sys.argv[1:]
try:
    meta = json.load(urllib.request.urlopen(index, timeout=120))
    sdists = [u["url"] for u in meta["releases"].get(version, []) if u["packagetype"] == "sdist"]
    if not sdists:
        sys.exit(f"forky: {index} lists no SciPy {version} sdist; check XSF_SCIPY_VERSION")
    with urllib.request.urlopen(sdists[0], timeout=600) as r, open(out, "wb") as f:
        while chunk := r.read(1 << 20):
            f.write(chunk)
except Exception as e:
    sys.exit(f"forky: could not fetch the SciPy {version} sdist ({e}); "
             "check access to pypi.org and files.pythonhosted.org (a proxy: https_proxy)")
PY
  echo "$XSF_SCIPY_SHA256  $tmp/scipy.tar.gz" | sha256sum -c --quiet - >/dev/null 2>&1 ||
    fail "the SciPy $XSF_SCIPY_VERSION sdist does not have the pinned checksum; check XSF_SCIPY_SHA256 and whether a proxy alters downloads"
  sub="scipy-$XSF_SCIPY_VERSION/subprojects/xsf"
  tar -xzf "$tmp/scipy.tar.gz" -C "$tmp" "$sub/include" "$sub/LICENSE" 2>/dev/null ||
    fail "the SciPy $XSF_SCIPY_VERSION sdist has no $sub/include; check XSF_SCIPY_VERSION"
  mkdir -p "$dest" && cp -r "$tmp/$sub/include/xsf" "$dest/" &&
    cp "$tmp/$sub/LICENSE" "$dest/xsf/LICENSE" || fail "could not copy the xsf headers into $dest"
)

# forky_write_versions ROOT: the toolchain's versions as JSON at FORKY_VERSIONS_FILE in ROOT.
forky_write_versions() {
  local root=$1 out=$1$FORKY_VERSIONS_FILE
  mkdir -p "$(dirname "$out")"
  chroot "$root" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 \
    python3 - "$XSF_SCIPY_VERSION" >"$out.tmp" <<'PY' || { rm -f "$out.tmp"; echo "forky: could not record the toolchain's versions in $root" >&2; return 1; }
import json, subprocess, sys
import numpy, pybind11
def first_line(*cmd):
    return subprocess.run(cmd, capture_output=True, text=True, check=True).stdout.splitlines()[0]
json.dump({"g++": first_line("g++", "--version"), "cpython": sys.version.split()[0],
           "numpy": numpy.__version__, "pybind11": pybind11.__version__,
           "cmake": first_line("cmake", "--version").split()[-1],
           "xsf": f"from the SciPy {sys.argv[1]} sdist",
           "debian": open("/etc/debian_version").read().strip()}, sys.stdout, indent=1)
PY
  mv "$out.tmp" "$out"
}

forky_create() {
  local mirror staging log t0=$SECONDS
  staging="$FORKY_ROOT.staging"
  log="$FORKY_CACHE/debootstrap.log"
  if ! command -v debootstrap >/dev/null; then
    echo "forky: installing debootstrap on the host (apt-get)" >&2
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap debian-archive-keyring; } \
      >"$FORKY_CACHE/apt.log" 2>&1 || {
      echo "forky: apt-get could not install debootstrap: $(grep -E '^(E|Err):' "$FORKY_CACHE/apt.log" | head -n 1)" >&2
      echo "forky: full output in $FORKY_CACHE/apt.log" >&2
      return 1
    }
    command -v debootstrap >/dev/null ||
      { echo "forky: debootstrap is installed but not on PATH ($PATH); add /usr/sbin" >&2; return 1; }
  fi
  mirror=$(forky_mirror)
  rm -rf "$staging" "$staging.xsf"
  echo "forky: creating $FORKY_ROOT from $mirror (once; reused afterwards)" >&2
  # the small download first, so that a missing network says so before the long one
  forky_fetch_xsf "$staging.xsf" || return 1
  # Debian 12's debootstrap has no forky script; sid's works for forky.
  if ! debootstrap --variant=minbase --include="$(echo $FORKY_PACKAGES | tr ' ' ',')" \
      forky "$staging" "$mirror" /usr/share/debootstrap/scripts/sid >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "forky: debootstrap from $mirror failed (log: $log); another mirror: SEAMFIELD_DEBIAN_MIRROR=URL" >&2
    rm -rf "$staging" "$staging.xsf"
    return 1
  fi
  mkdir -p "$staging/usr/local/include" && mv "$staging.xsf/xsf" "$staging/usr/local/include/" &&
    rm -rf "$staging.xsf" "$staging/var/cache/apt/archives/"*.deb &&
    forky_write_versions "$staging" && mv "$staging" "$FORKY_ROOT" ||
    { rm -rf "$staging" "$staging.xsf"; echo "forky: could not finish $staging" >&2; return 1; }
  echo "forky: root ready in $((SECONDS - t0)) s, $(du -sh "$FORKY_ROOT" | cut -f1)" >&2
}

forky_ensure() {
  [ -d "$FORKY_ROOT" ] && [ -f "$FORKY_ROOT$FORKY_VERSIONS_FILE" ] && return 0
  [ "$(id -u)" = 0 ] || { echo "forky: needs root (debootstrap, chroot and mounts)" >&2; return 1; }
  mkdir -p "$FORKY_CACHE"
  exec 9>"$FORKY_CACHE/lock"
  flock -n 9 || { echo "forky: waiting for another run that holds $FORKY_CACHE/lock" >&2; flock 9; }
  local rc=0
  if [ ! -d "$FORKY_ROOT" ]; then forky_create || rc=$?; fi
  if [ "$rc" = 0 ] && [ ! -f "$FORKY_ROOT$FORKY_VERSIONS_FILE" ]; then forky_write_versions "$FORKY_ROOT" || rc=$?; fi
  # later commands must not inherit the lock
  exec 9>&-
  return "$rc"
}

# forky_run SRC CMD...: run CMD inside the root, SRC mounted at /src, working directory /src;
# PYTHONPATH points at the build's module folder.
forky_run() {
  local src=$1; shift
  forky_ensure
  SRC="$src" ROOT="$FORKY_ROOT" unshare --mount --propagation private --fork bash -c '
    set -e
    mkdir -p "$ROOT/src"
    mount --bind "$SRC" "$ROOT/src"
    mount -t proc proc "$ROOT/proc"
    # the host'"'"'s cgroup hierarchies, so that the column budget sees the limits a process here has
    mount --rbind /sys "$ROOT/sys"
    mount --rbind /dev "$ROOT/dev"
    mount -t tmpfs tmpfs "$ROOT/tmp"
    [ -d /dev/shm ] && mount -t tmpfs tmpfs "$ROOT/dev/shm" || true
    # a clean environment; the few variables that steer a run pass through only when set
    pass=()
    for v in CI OMP_NUM_THREADS SEAMFIELD_BUILD_DIR SEAMFIELD_CMAKE_ARGS SEAMFIELD_TEST_ARGS; do
      [ -n "${!v+x}" ] && pass+=("$v=${!v}")
    done
    exec chroot "$ROOT" /usr/bin/env -i HOME=/root PATH=/usr/local/bin:/usr/bin:/bin \
      LANG=C.UTF-8 TERM="${TERM:-dumb}" PYTHONPATH="/src/${SEAMFIELD_BUILD_DIR:-build/forky}/python" \
      "${pass[@]}" /bin/bash -c "cd /src && exec \"\$@\"" bash "$@"
  ' bash "$@"
}
