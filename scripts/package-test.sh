#!/usr/bin/env bash
# package-test.sh: builds the Debian package with the distribution's
# hardening flags and proves it on this machine: lintian finds nothing (or
# only what packaging/debian/lintian-overrides explains), dpkg -i,
# `rozozid --version`, the manual page renders, systemd accepts the unit,
# bash completes the options; then, with /etc overlaid in a mount namespace
# of its own (the maintainer scripts' changes to /etc never reach this
# machine's), an instance is enabled and given a voucher, dpkg -r removes
# its enablement and dpkg -P /etc/rozozid, and nothing of the package is
# left. Needs root. Refuses to run while a package named rozozid is
# installed, so it never replaces or removes one it did not install itself;
# if it fails after installing, it purges what it installed.
#
# Environment: ROZOZID_PACKAGE_BUILD, the build directory (default
# build-deb/: the hardening flags differ from the demo's build).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ROZOZID_PACKAGE_BUILD:-$root/build-deb}"

step() { printf '\n== %s\n' "$*"; }
ok() { printf '   ok: %s\n' "$*"; }
fail() {
  printf '   FAIL: %s\n' "$*" >&2
  exit 1
}

[[ $(id -u) -eq 0 ]] || fail "run me as root: I install and remove the package"
if dpkg-query -W -f='${Status}' rozozid 2>/dev/null | grep -q -v 'not-installed'; then
  fail "a package named rozozid is installed (or half-removed); remove it first: dpkg -P rozozid"
fi

installed=no
tmp=$(mktemp -d)
cleanup() {
  local status=$?
  set +e
  if [[ $installed == yes ]]; then
    # The purge's scripts change /etc: the private one.
    fake_systemd=no
    in_private_etc dpkg -P rozozid >/dev/null 2>&1
  fi
  rm -rf "$tmp"
  if ((status == 0)); then
    printf '\npackage test: passed\n'
  else
    printf '\npackage test: FAILED (status %d); the package is not left installed\n' "$status" >&2
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# lintian, and dpkg-buildflags (dpkg-dev) for the flags.
bash "$root/scripts/deps.sh" lintian dpkg-dev

# in_private_etc COMMAND...: runs COMMAND with /etc overlaid; every change
# lands in $tmp/etc/upper and persists from one call to the next. With
# fake_systemd=yes, the namespace also looks like a host that systemd runs:
# /run/systemd/system exists (on a private /run), policy-rc.d allows what deb-systemd-invoke
# asks, and the `systemctl` first on PATH records each call in
# $tmp/systemctl.calls, lists rozozid@home.service as running, and hands
# `disable` to the real systemctl, offline (it edits the links; no systemd
# answers on the bus here).
mkdir -p "$tmp/etc/upper" "$tmp/etc/work" "$tmp/fakebin"
{
  echo '#!/bin/sh'
  printf 'echo "$*" >>%q\n' "$tmp/systemctl.calls"
  echo 'case " $* " in'
  echo '*" list-units "*) echo "rozozid@home.service loaded active running rozozid VPN tunnel (home)" ;;'
  echo '*" disable "*) SYSTEMD_OFFLINE=1 exec /usr/bin/systemctl "$@" ;;'
  echo 'esac'
} >"$tmp/fakebin/systemctl"
printf '#!/bin/sh\nexit 0\n' >"$tmp/policy-rc.d"
chmod 755 "$tmp/fakebin/systemctl" "$tmp/policy-rc.d"
fake_systemd=no
in_private_etc() {
  # shellcheck disable=SC2016 # the inner script expands its own arguments
  unshare --mount --propagation private -- sh -c '
    mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/etc/upper,workdir=$1/etc/work" /etc ||
      exit 1
    if [ "$2" = yes ]; then
      mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system || exit 1
      if [ -e /usr/sbin/policy-rc.d ]; then
        mount --bind "$1/policy-rc.d" /usr/sbin/policy-rc.d || exit 1
      fi
      PATH=$1/fakebin:$PATH
    fi
    shift 2
    exec "$@"' in-private-etc "$tmp" "$fake_systemd" "$@"
}

step "Building (scripts/build.sh into ${build#"$root"/}, hardened) and packaging (cpack)"
# The distribution's flags, all hardening on: PIE, RELRO and BIND_NOW,
# FORTIFY_SOURCE, the stack protector.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cflags="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if ! bash "$root/scripts/build.sh" "$build" -DROZOZID_TESTS=OFF -DROZOZID_BENCH=OFF \
  "${launcher[@]}" -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >"$tmp/build.log" 2>&1; then
  tail -n 30 "$tmp/build.log" >&2
  fail "the build failed"
fi
rm -f "$build"/rozozid_*.deb
(cd "$build" && cpack -G DEB >"$tmp/cpack.log" 2>&1) || {
  cat "$tmp/cpack.log" >&2
  fail "cpack failed"
}
deb=$(ls "$build"/rozozid_*.deb)
ok "$(basename "$deb"), $(stat -c %s "$deb") bytes"
dpkg-deb -f "$deb" Package Version Depends | sed 's/^/   /'

step "lintian"
# Errors and warnings fail, unless packaging/debian/lintian-overrides gives
# a reason; what it overrides is listed with that reason (O: and N:), and
# so are lintian's informational tags (I:). (It warns that it runs as root.)
lintian --fail-on error,warning --display-level '>=info' "$deb" >"$tmp/lintian.log" 2>&1 || {
  sed 's/^/   /' "$tmp/lintian.log" >&2
  fail "lintian finds errors or warnings that are not overridden"
}
lintian --display-level '>=info' --show-overrides "$deb" 2>&1 | grep -v 'root privileges' |
  sed 's/^/   /' || true
ok "lintian: no error, no warning that is not overridden with a reason"

step "Contents"
# Exactly what the package is meant to hold: the program and the fetcher it
# runs, its manual page, the unit, the example environment file, bash
# completion, and Debian's copyright, changelog and lintian overrides.
# Anything else (a test program, the test server, a header) is a fault.
dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./|/|' | sort >"$tmp/files"
sort >"$tmp/files.want" <<'EOF'
/usr/lib/systemd/system/rozozid@.service
/usr/libexec/rozozid/rozozid-fetch
/usr/sbin/rozozid
/usr/share/bash-completion/completions/rozozid
/usr/share/doc/rozozid/changelog.gz
/usr/share/doc/rozozid/copyright
/usr/share/doc/rozozid/example.env
/usr/share/lintian/overrides/rozozid
/usr/share/man/man8/rozozid.8.gz
EOF
if ! diff -u "$tmp/files.want" "$tmp/files" >"$tmp/files.diff"; then
  sed 's/^/   /' "$tmp/files.diff" >&2
  fail "the package holds other files than the expected ones"
fi
sed 's/^/   /' "$tmp/files"
# Every path the package brings, directories included, and which of them
# this machine has now: after the purge exactly these may remain.
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^/\?$' |
  sort >"$tmp/paths"
while read -r p; do
  [[ -e $p || -L $p ]] && echo "$p"
done <"$tmp/paths" >"$tmp/present.before"
while read -r f; do
  [[ -e $f || -L $f ]] && fail "$f exists already; this test would overwrite it"
done <"$tmp/files"

etc_before=no
[[ -e /etc/rozozid ]] && etc_before=yes

step "dpkg -i"
installed=yes
dpkg -i "$deb" >"$tmp/dpkg-i.log" 2>&1 || {
  cat "$tmp/dpkg-i.log" >&2
  fail "dpkg -i failed (missing dependencies? bash scripts/deps.sh installs them)"
}
ok "installed: $(dpkg-query -W -f='${Package} ${Version} ${Status}' rozozid)"
while read -r f; do
  [[ -e $f ]] || fail "$f is missing after dpkg -i (is it excluded by a path-exclude in /etc/dpkg/dpkg.cfg.d?)"
done <"$tmp/files"
ok "every file of the package is in place"

step "rozozid --version"
found=$(command -v rozozid) || fail "rozozid is not on PATH ($PATH)"
[[ $found == /usr/sbin/rozozid ]] || fail "PATH finds $found, not /usr/sbin/rozozid"
version=$(rozozid --version)
[[ $version == 1.0.0 ]] || fail "rozozid --version printed '$version'"
ok "$found --version: $version"
status=0
rozozid >/dev/null 2>"$tmp/novoucher" </dev/null || status=$?
if [[ $status -ne 1 ]] || ! grep -q -F -- '--voucher is required' "$tmp/novoucher"; then
  fail "rozozid without a voucher: status $status, $(cat "$tmp/novoucher")"
fi
ok "without a voucher: status 1, \"$(cut -d' ' -f3- "$tmp/novoucher")\""
# A voucher whose one resolver is a closed port on loopback: rozozid runs its
# installed fetcher, which reports the refused connection, and ends before
# it changes anything.
b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }
voucher="$(printf '{"alg":"none"}' | b64url).$(printf '{"resolvers":["http://127.0.0.1:1/d.json"]}' | b64url)."
status=0
rozozid --only-tun --voucher "$voucher" >/dev/null 2>"$tmp/fetch" </dev/null || status=$?
grep -q -F 'resolver http://127.0.0.1:1/d.json: fetch error: directory fetch: Couldn'"'"'t connect' "$tmp/fetch" ||
  fail "rozozid did not fetch through its fetcher (status $status): $(cat "$tmp/fetch")"
ok "fetches through /usr/libexec/rozozid/rozozid-fetch: \"$(grep -m1 -F 'fetch error' "$tmp/fetch" | cut -d' ' -f2-)\""

step "man rozozid"
page=$(man -w rozozid) || fail "man -w rozozid finds no page"
[[ $page == /usr/share/man/man8/rozozid.8.gz ]] || fail "man -w rozozid gives $page"
ok "man -w rozozid: $page"
MANWIDTH=80 man --warnings=all rozozid >"$tmp/man.txt" 2>"$tmp/man.err" ||
  fail "man rozozid failed: $(cat "$tmp/man.err")"
[[ ! -s $tmp/man.err ]] || {
  sed 's/^/   /' "$tmp/man.err" >&2
  fail "groff warns about the page"
}
for heading in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT "EXIT STATUS" FILES EXAMPLES SECURITY; do
  grep -q "^$heading\$" "$tmp/man.txt" || fail "the rendered page has no $heading section"
done
ok "renders without warnings, $(wc -l <"$tmp/man.txt") lines; first lines:"
sed -n '1,6p' "$tmp/man.txt" | sed 's/^/      /'

step "systemd-analyze verify rozozid@.service"
if command -v systemd-analyze >/dev/null; then
  unit=/usr/lib/systemd/system/rozozid@.service
  grep -q '^ExecStart=/usr/sbin/rozozid$' "$unit" || fail "the unit does not start /usr/sbin/rozozid"
  # An instance of the template, as `systemctl start rozozid@home` makes it.
  cp "$unit" "$tmp/rozozid@home.service"
  for u in "$unit" "$tmp/rozozid@home.service"; do
    systemd-analyze verify "$u" >"$tmp/verify.log" 2>&1 || {
      sed 's/^/   /' "$tmp/verify.log" >&2
      fail "systemd-analyze verify $u"
    }
    [[ ! -s $tmp/verify.log ]] || {
      sed 's/^/   /' "$tmp/verify.log" >&2
      fail "systemd-analyze verify $u has complaints"
    }
  done
  ok "systemd-analyze verify accepts the template and an instance (rozozid@home)"
  systemd-analyze security --offline=true "$tmp/rozozid@home.service" 2>/dev/null |
    grep -F 'Overall exposure' | sed 's/^→ */   /'
else
  printf '   skipped: systemd-analyze is not installed (package systemd)\n'
fi

step "bash completion"
if [[ -r /usr/share/bash-completion/bash_completion ]]; then
  complete_words() {
    # $1: the command line up to the cursor, split at blanks.
    bash -c '
      source /usr/share/bash-completion/bash_completion
      source /usr/share/bash-completion/completions/rozozid
      COMP_LINE=$1; COMP_POINT=${#1}
      read -r -a COMP_WORDS <<<"$1"
      [[ $1 == *" " ]] && COMP_WORDS+=("")
      COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
      _rozozid rozozid "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
      ((${#COMPREPLY[@]} == 0)) || printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' _ "$1"
  }
  check_completion() {
    local got
    got=$(complete_words "$1")
    [[ $got == "$2" ]] || fail "completing '$1' gives '$got', want '$2'"
    ok "'$1' -> $2"
  }
  check_completion "rozozid --server-" "--server-geo --server-id "
  check_completion "rozozid --only-tun --lo" "--log-packets "
  check_completion "rozozid --insecure=" "false true "
  check_completion "rozozid --voucher " ""
  check_completion "rozozid --add-route 10.0.0.0/8,zodoriz" "10.0.0.0/8,zodoriz0 "
else
  printf '   skipped: bash-completion is not installed\n'
fi

step "An instance: enabled, with a voucher; then dpkg -r and dpkg -P (in a private /etc)"
in_private_etc systemctl enable rozozid@home.service >"$tmp/enable.log" 2>&1 || {
  cat "$tmp/enable.log" >&2
  fail "systemctl enable rozozid@home.service failed"
}
wants=/etc/systemd/system/multi-user.target.wants/rozozid@home.service
in_private_etc test -L "$wants" || fail "systemctl enable made no link $wants"
ok "enabled: $wants"
in_private_etc sh -c 'install -d -m 700 /etc/rozozid && umask 077 &&
  echo voucher-text >/etc/rozozid/home.voucher' || fail "cannot write /etc/rozozid/home.voucher"
# dpkg -r as on a host that systemd runs: the running instance is stopped.
fake_systemd=yes
in_private_etc dpkg -r rozozid >"$tmp/dpkg-r.log" 2>&1 || {
  cat "$tmp/dpkg-r.log" >&2
  fail "dpkg -r failed"
}
fake_systemd=no
[[ ! -e /usr/sbin/rozozid ]] || fail "/usr/sbin/rozozid is still there after dpkg -r"
grep -q -E '^(--quiet )?stop rozozid@home\.service$' "$tmp/systemctl.calls" || {
  sed 's/^/   /' "$tmp/systemctl.calls" >&2
  fail "dpkg -r did not stop the running instance rozozid@home"
}
ok "the running instance was stopped (systemctl $(grep -m1 'stop ' "$tmp/systemctl.calls"))"
if in_private_etc test -L "$wants"; then
  fail "dpkg -r left the enablement $wants"
fi
in_private_etc test -e /etc/rozozid/home.voucher || fail "dpkg -r removed /etc/rozozid (only a purge may)"
ok "removed, and the instance's enablement with it; /etc/rozozid kept"
in_private_etc dpkg -P rozozid >"$tmp/dpkg-p.log" 2>&1 || {
  cat "$tmp/dpkg-p.log" >&2
  fail "dpkg -P failed"
}
if in_private_etc test -e /etc/rozozid; then
  fail "dpkg -P left /etc/rozozid, which holds vouchers"
fi
# What the scripts left in /etc is in the overlay's upper directory: only
# removals (whiteouts) and directories may be there.
left=$(cd "$tmp/etc/upper" && find . -mindepth 1 ! -type d ! -type c)
[[ -z $left ]] || fail "left in /etc: $left"
ok "purged: /etc/rozozid is gone, and nothing else is left in /etc"
installed=no
if dpkg-query -W -f='${Status}' rozozid 2>/dev/null | grep -q -v 'not-installed'; then
  fail "dpkg still knows rozozid: $(dpkg-query -W -f='${Status}' rozozid)"
fi
ok "purged; dpkg no longer knows the package"
while read -r p; do
  [[ -e $p || -L $p ]] && echo "$p"
done <"$tmp/paths" >"$tmp/present.after"
if ! diff -u "$tmp/present.before" "$tmp/present.after" >"$tmp/left.diff"; then
  sed 's/^/   /' "$tmp/left.diff" >&2
  fail "paths of the package left behind"
fi
[[ $etc_before == yes || ! -e /etc/rozozid ]] || fail "/etc/rozozid was made"
ok "no file or directory of the package is left behind"
