#!/usr/bin/env bash
# package-test.sh: builds the Debian package and proves it on this machine:
# dpkg -i, `rozozid --version`, the manual page renders, systemd accepts the
# unit, bash completes the options, then dpkg -r and dpkg -P leave nothing
# behind. Needs root. Refuses to run while a package named rozozid is
# installed, so it never replaces or removes one it did not install itself;
# if it fails after installing, it purges what it installed.
#
# Environment: ROZOZID_PACKAGE_BUILD, the build directory (default build/,
# the one the demo uses: same options, so either reuses the other's build).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ROZOZID_PACKAGE_BUILD:-$root/build}"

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
    dpkg -P rozozid >/dev/null 2>&1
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

step "Building (scripts/build.sh into ${build#"$root"/}) and packaging (cpack)"
if ! bash "$root/scripts/build.sh" "$build" -DROZOZID_TESTS=OFF -DROZOZID_BENCH=OFF \
  >"$tmp/build.log" 2>&1; then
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

step "Contents"
# Exactly what the package is meant to hold: the program and the fetcher it
# runs, its manual page,
# the unit, the example environment file and bash completion. Anything else
# (a test program, the test server, a header) is a fault.
dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./|/|' | sort >"$tmp/files"
sort >"$tmp/files.want" <<'EOF'
/usr/lib/systemd/system/rozozid@.service
/usr/libexec/rozozid/rozozid-fetch
/usr/sbin/rozozid
/usr/share/bash-completion/completions/rozozid
/usr/share/doc/rozozid/example.env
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

step "dpkg -r, then dpkg -P"
dpkg -r rozozid >"$tmp/dpkg-r.log" 2>&1 || {
  cat "$tmp/dpkg-r.log" >&2
  fail "dpkg -r failed"
}
[[ ! -e /usr/sbin/rozozid ]] || fail "/usr/sbin/rozozid is still there after dpkg -r"
ok "removed"
dpkg -P rozozid >"$tmp/dpkg-p.log" 2>&1 || {
  cat "$tmp/dpkg-p.log" >&2
  fail "dpkg -P failed"
}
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
