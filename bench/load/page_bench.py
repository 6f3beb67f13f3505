#!/usr/bin/env python3
"""page_bench: how long the web page takes to draw a week of one metric in a
real headless Chromium, in wall-clock time.

    bench/load/page_bench.py [--bin build-release/bin/database] [--runs 5]

It starts the database program on free loopback ports in a new directory,
imports a week of one gauge at 60 s (10,080 measures) over HTTP, and loads
the page once per run and view (raw measures, hourly periods), each time in a
new Chromium with a new profile (nothing cached), driven over the DevTools
protocol on a pipe. The page writes into its <body> the time since its
navigation started at which the chart and the table were made (drawnAtMs)
and at which the frame showing them began (frameAtMs); no virtual time is
used, so these are the browser's real times. Output: per view each run and
the median. Exit status 0, or 1 when a page failed to draw.
"""

import argparse
import json
import math
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

WEEK = 10080
T0 = 1700438400


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Browser:
    """One headless Chromium, spoken to over --remote-debugging-pipe (fd 3 in,
    fd 4 out: JSON messages ended by a NUL byte)."""

    def __init__(self, chromium, profile, env):
        to_chrome_r, self._to_chrome = os.pipe()
        self._from_chrome, from_chrome_w = os.pipe()
        os.set_inheritable(to_chrome_r, True)
        os.set_inheritable(from_chrome_w, True)

        def fds():
            os.dup2(to_chrome_r, 3)
            os.dup2(from_chrome_w, 4)

        self.proc = subprocess.Popen(
            [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--user-data-dir=" + profile, "--window-size=1280,900",
             "--remote-debugging-pipe", "about:blank"],
            preexec_fn=fds, pass_fds=(3, 4), env=env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_chrome_r)
        os.close(from_chrome_w)
        self._buf = b""
        self._next = 0

    def call(self, method, params=None, session=None, timeout=60):
        self._next += 1
        msg = {"id": self._next, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self._to_chrome, json.dumps(msg).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            while b"\0" in self._buf:
                raw, self._buf = self._buf.split(b"\0", 1)
                reply = json.loads(raw)
                if reply.get("id") == self._next:
                    if "error" in reply:
                        raise RuntimeError(f"{method}: {reply['error']}")
                    return reply.get("result", {})
            if time.monotonic() > deadline:
                raise RuntimeError(f"{method}: no answer from Chromium")
            chunk = os.read(self._from_chrome, 1 << 16)
            if not chunk:
                raise RuntimeError("Chromium closed its pipe")
            self._buf += chunk

    def close(self):
        try:
            self.call("Browser.close", timeout=10)
        except RuntimeError:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self._to_chrome)
        os.close(self._from_chrome)


def load_page(chromium, url, workdir, env):
    """Loads url in a new browser; returns the page's body data set once the
    frame showing the chart has begun."""
    profile = tempfile.mkdtemp(prefix="profile-", dir=workdir)
    b = Browser(chromium, profile, env)
    try:
        target = b.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = b.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        b.call("Page.enable", session=session)
        b.call("Page.navigate", {"url": url}, session=session)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            r = b.call("Runtime.evaluate", {
                "expression": "JSON.stringify(document.body ? document.body.dataset : {})",
                "returnByValue": True}, session=session)
            data = json.loads(r.get("result", {}).get("value", "{}"))
            if data.get("state") == "error" or "frameAtMs" in data:
                return data
            time.sleep(0.02)
        raise RuntimeError(f"{url}: the page did not draw within 60 s")
    finally:
        b.close()
        shutil.rmtree(profile, ignore_errors=True)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin", default=os.path.join(here, "..", "..", "build-release", "bin", "database"))
    ap.add_argument("--chromium", default=shutil.which("chromium") or "/usr/bin/chromium")
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="page-bench-")
    port, http_port = free_port(), free_port()
    with open(os.path.join(work, "database.ini"), "w") as f:
        f.write(f"tcpPort = {port}\ndir = {work}\nredoDir = {work}\ndatabaseName = bench\n"
                f"httpPort = {http_port}\nhttpAddress = 127.0.0.1\n")
    env = dict(os.environ, TZ="UTC", HOME=work)
    server = subprocess.Popen([args.bin, "-c", os.path.join(work, "database.ini")],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    failed = False
    try:
        for line in server.stdout:
            if b"http listening on port" in line:
                break
        else:
            sys.exit("page_bench: the server did not start")
        base = f"http://127.0.0.1:{http_port}/"

        def send(method, path, body, ctype):
            req = urllib.request.Request(base + path, data=body.encode(), method=method,
                                         headers={"Content-Type": ctype})
            with urllib.request.urlopen(req) as r:
                return r.read()

        # The API answers once start-up recovery has finished.
        deadline = time.monotonic() + 60
        while True:
            try:
                with urllib.request.urlopen(base + "readyz") as r:
                    break
            except OSError:
                if time.monotonic() > deadline:
                    sys.exit("page_bench: the server did not become ready")
                time.sleep(0.05)
        send("PUT", "api/v1/metrics/42", '{"type":"instant","digits":2}', "application/json")
        csv = "".join(f"42,{T0 + i * 60},{20 + 5 * math.sin(i / 240.0):.2f}\n" for i in range(WEEK))
        send("POST", "api/v1/import", csv, "text/csv")

        for view in ("raw", "hour"):
            url = f"{base}#metric=42&range=week&group={view}"
            drawn, frames = [], []
            for _ in range(args.runs):
                data = load_page(args.chromium, url, work, env)
                if data.get("state") != "drawn":
                    print(f"{view}: the page failed: {data}")
                    failed = True
                    break
                drawn.append(int(data["drawnAtMs"]))
                frames.append(int(data["frameAtMs"]))
            if drawn:
                rows = data.get("rows")
                print(f"{view:4} ({rows} rows): navigation start to chart drawn "
                      f"{statistics.median(drawn):.0f} ms (runs {drawn}), "
                      f"to its frame {statistics.median(frames):.0f} ms (runs {frames})")
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
