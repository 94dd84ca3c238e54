#!/usr/bin/env python3
"""Peak memory of rozozid fed the worst directory answers.

Serves, from 127.0.0.1, the answers that once grew the client past 2 GB or
ended it with std::bad_alloc, and the largest answer it reads whole, then
runs rozozid with a voucher that lists them all as resolvers (and asks for a
server ID none of them has, so the run fetches every one and ends with
status 1 before any host change). Each run's last resolver is /peak, whose
handler reads the client's VmHWM from /proc/PID/status while the client
waits for its answer, after every other answer has been read: the peak
resident memory of the run, which is compared with --limit-kib. A run fed
one small ordinary answer is measured beside it for scale.

rozozid downloads each answer in a child, rozozid-fetch (beside it in a
build), which decompresses it and hands over at most 8 MiB. So each answer
is also fetched by rozozid-fetch alone, and its peak (from wait4, at least
the 10 MiB or so of the interpreter that starts it) is compared with the
same limit.

    python3 bench/hostile_answers.py [--rozozid build/cli/cmd/rozozid/rozozid] [--limit-kib 65536]

Needs the zstd program. Exits 1 when a run does not end with status 1 or the
peak passes the limit. Not as root: nothing it runs changes the host.
"""

import argparse
import http.server
import os
import subprocess
import sys
import threading


def zstd(data, wide_window=False):
    args = ["zstd", "-q", "-c", "-3"]
    if wide_window:
        # From a pipe the length is unknown, so the header names the window.
        args += ["--zstd=wlog=27"]
    return subprocess.run(args, input=data, stdout=subprocess.PIPE, check=True).stdout


def snapshot_of(n, entry):
    return b'{"servers":[' + (entry + b",") * (n - 1) + entry + b"]}"


def answers():
    largest_entry = (
        b'{"id":"' + b"i" * 700 + b'","endpoint":"e:1","capabilities":['
        + b",".join([b'"c"'] * 15) + b"]}"
    )
    return {
        # 60 MiB of empty entries in some 5 KB.
        "/bomb.zst": zstd(snapshot_of(20 << 20, b"{}")),
        "/wide.zst": zstd(b'{"servers":[{}]}', wide_window=True),
        "/objects.json": snapshot_of((4 << 20) // 3, b"{}"),
        "/long.json": b" " * (9 << 20),
        "/many.json": snapshot_of(10001, b"{}"),
        # Read whole: 10 000 servers, just under 8 MiB.
        "/largest.zst": zstd(snapshot_of(10000, largest_entry)),
        "/largest.json": snapshot_of(10000, largest_entry),
    }


def vmhwm_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def serve(bodies, peaks):
    class handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path.startswith("/peak/"):
                pid = int(self.path[len("/peak/"):])
                peaks[pid] = vmhwm_kib(pid)
                self.send_error(404)
                return
            body = bodies.get(self.path)
            if body is None:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


# A child's peak from wait4 includes the peak of the process it was forked
# from: this script, holding every answer, is far larger than any fetcher.
# So a fresh interpreter (about 10 MiB, the floor of the figure) starts it.
PEAK_OF = (
    "import os, subprocess, sys\n"
    "p = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
    "print(os.wait4(p.pid, 0)[2].ru_maxrss)\n"
)


def fetcher_peak(fetcher, url):
    """Runs the fetcher on url; returns its peak KiB."""
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    out = subprocess.run([sys.executable, "-c", PEAK_OF, fetcher, "--", url],
                         stdout=subprocess.PIPE, env=env, check=True).stdout
    return int(out)


def run(rozozid, base, paths, peaks):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZODORIZ_")}
    env["PATH"] = "/nonexistent"
    # The client's PID is known only once it runs, so it reads the voucher
    # from its environment, which a wrapper shell fills in after exec.
    urls = [base + p for p in paths]
    script = (
        'claims="{\\"resolvers\\":[$URLS,\\"%s/peak/$$\\"]}"\n'
        'export ZODORIZ_VOUCHER="e30.$(printf %%s "$claims" | base64 -w0 | tr "+/" "-_" | tr -d =).c2ln"\n'
        'exec "$@"\n' % base
    )
    env["URLS"] = ",".join('"%s"' % u for u in urls)
    env["PATH"] = "/usr/bin:/bin"
    with open(os.devnull, "wb") as null:
        p = subprocess.Popen(["sh", "-c", script, "sh", rozozid, "--server-id", "none"],
                             stdout=null, stderr=subprocess.PIPE, env=env)
        err = p.stderr.read().decode(errors="replace")
        p.wait()
    return p.returncode, peaks.get(p.pid, -1), err


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rozozid", default="build/cli/cmd/rozozid/rozozid")
    ap.add_argument("--limit-kib", type=int, default=64 << 10)
    a = ap.parse_args()

    bodies = answers()
    bodies["/small.json"] = snapshot_of(2, b'{"id":"a","endpoint":"e:1"}')
    peaks = {}
    srv = serve(bodies, peaks)
    base = "http://127.0.0.1:%d" % srv.server_address[1]
    ok = True
    rows = [("one small answer", ["/small.json"])]
    rows += [("answer " + p, [p]) for p in bodies if p != "/small.json"]
    rows += [("all of the worst answers", [p for p in bodies if p != "/small.json"])]
    fetcher = os.path.join(os.path.dirname(a.rozozid), "rozozid-fetch")
    print("%-32s %6s %10s %12s  %s" % ("run", "status", "VmHWM KiB", "fetcher KiB", "last line"))
    for name, paths in rows:
        code, peak, err = run(a.rozozid, base, paths, peaks)
        fetched = max(fetcher_peak(fetcher, base + p) for p in paths)
        last = err.strip().splitlines()[-1][20:] if err.strip() else ""
        print("%-32s %6d %10d %12d  %s" % (name, code, peak, fetched, last[:80]))
        if fetched > a.limit_kib:
            print("  the fetcher's peak, %d KiB, is above the limit of %d KiB" % (fetched, a.limit_kib),
                  file=sys.stderr)
            ok = False
        if code != 1:
            print("  expected status 1:\n" + err, file=sys.stderr)
            ok = False
        if peak < 0 or peak > a.limit_kib:
            print("  VmHWM %d KiB above the limit of %d KiB" % (peak, a.limit_kib),
                  file=sys.stderr)
            ok = False
    srv.shutdown()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
