#!/usr/bin/env python3
"""Time to hand-over of the web build in headless Chromium beside the native `run --web`, on
the same content from the same `hotlaunch serve`, and the page's size and memory.

    bench/web_handover_bench.py --hotlaunch build/default/tools/hotlaunch/hotlaunch \\
        --page build/web/page [--reps 5] [--work build/web-bench]

The contenders run in turn (native, browser on a first visit, browser on a repeat visit, …),
each a fresh process; figures are medians with [min – max]. Time to hand-over is what each
host logs from OnSdkInitSuccess to the game's hand-over; the version query and the bundle
download are the launcher's own "elapsed time" lines. Peak memory: the renderer process's
VmHWM and the wasm's linear memory at the hand-over (it only grows). Figures only; nothing
is asserted.

Where the browser's time goes, from Resource Timing: "requests" runs from the version
query's start to the end of the last bundle, "network stack" is the part of it inside the
browser's requests (the four steps: version query, version file, list, the bundles
together), "page" the rest (the page's own work between a response and the next request).
The peer "plain JavaScript" replays the same addresses in the same steps with fetch() in
the same page after the hand-over: the floor the browser sets. The load average of the
machine is printed beside, since the browser's figures follow it.
"""
import argparse
import gzip
import json
import os
import re
import shutil
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "web"))
from chromium import Chromium  # noqa: E402
from deployment import Deployment  # noqa: E402

HANDED_OVER = ("window.hotlaunchState.state && "
               "window.hotlaunchState.state.gameStart === 'HandedOver'")
# The launch's requests in their four steps, from Resource Timing: [start, end] of each.
STEPS = """(() => {
  const e = performance.getEntriesByType('resource');
  const pick = (s) => e.filter(x => x.name.includes(s));
  const steps = [pick('/getVersion'), pick('updatever.version'), pick('dllfiles.txt_'),
                 pick('.unity3d_')];
  if (steps.some(s => !s.length)) return null;
  return steps.map(s => ({urls: s.map(x => x.name),
                          span: [Math.min(...s.map(x => x.startTime)),
                                 Math.max(...s.map(x => x.responseEnd))]}));
})()"""
# The same steps from plain JavaScript: each step's requests together, the steps in turn.
REPLAY = """(async (steps) => {
  const t0 = performance.now();
  for (const step of steps)
    await Promise.all(step.urls.map(async (u) =>
        (await fetch(u, {cache: 'no-store'})).arrayBuffer()));
  window.hotlaunchReplayMs = performance.now() - t0;
})(%s)"""


def figures(log):
    def find(pattern):
        m = re.search(pattern, log)
        return float(m.group(1)) if m else None
    return {"version": find(r"GetVersion elapsed time: (\d+) ms"),
            "download": find(r"download aot hotfix elapsed time：(\d+) ms")}


def native(d, res, package):
    shutil.rmtree(d.path("data"), ignore_errors=True)
    run = subprocess.run([d.hotlaunch, "run", "--web", "--data", d.path("data"), "--package",
                          package, "--resources", res, "--fps", "60", "--frames", "240"],
                         capture_output=True, text=True)
    m = re.search(r"the game took over \d+ frames \((\d+) ms\) after OnSdkInitSuccess", run.stderr)
    if not m:
        raise RuntimeError("the native run did not hand over:\n" + run.stderr[-2000:])
    return dict(figures(run.stderr), handover=float(m.group(1)))


def renderer_peak_kib(browser_pid):
    """The largest VmHWM of the browser's renderer processes, in KiB."""
    peak = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmd = f.read()
            if b"--type=renderer" not in cmd:
                continue
            with open("/proc/%s/stat" % pid) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            ancestors = {ppid}
            while ppid > 1:
                with open("/proc/%d/stat" % ppid) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                ancestors.add(ppid)
            if browser_pid not in ancestors:
                continue
            with open("/proc/%s/status" % pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]))
        except (OSError, ValueError, IndexError):
            continue
    return peak


def browser(d, visits):
    """One browser process; the figures of each of `visits` page loads in it."""
    out = []
    with Chromium() as c:
        for _ in range(visits):
            c.navigate(d.base + "index.html")
            if not c.wait_for(HANDED_OVER, timeout=30):
                raise RuntimeError("the page did not hand over")
            log = "\n".join(c.evaluate("window.hotlaunchState.log"))
            steps = c.evaluate(STEPS)
            timing = {}
            if steps:
                requests = steps[-1]["span"][1] - steps[0]["span"][0]
                stack = sum(st["span"][1] - st["span"][0] for st in steps)
                c.evaluate("window.hotlaunchReplayMs = null; " + REPLAY % json.dumps(steps))
                timing = dict(requests=requests, stack=stack, page=requests - stack,
                              replay=c.wait_for("window.hotlaunchReplayMs", timeout=10))
            out.append(dict(figures(log), **timing,
                            handover=float(c.evaluate("window.hotlaunchState.state.handOverMs")),
                            wasm_mib=c.evaluate("window.hotlaunchState.module.HEAP8.length") / 2**20,
                            renderer_mib=renderer_peak_kib(c.process.pid) / 1024))
            c.navigate("about:blank")
    return out


def summary(values):
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    return "%.1f [%.1f – %.1f]" % (statistics.median(values), min(values), max(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--hotlaunch", required=True)
    parser.add_argument("--page", required=True)
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--work", default="build/web-bench")
    args = parser.parse_args()

    d = Deployment(os.path.abspath(args.work), args.hotlaunch, args.page)
    d.publish()
    d.start()
    res = d.path("res")
    os.makedirs(res)
    for name in ("GameVersion.json", "config.json"):
        shutil.copy(os.path.join(d.page, "resources", name), res)
    package = d.path("package")  # a web build ships no bundles
    os.makedirs(package)
    runs = {"native run --web": [], "browser, first visit": [], "browser, repeat visit": []}
    load = []
    try:
        for _ in range(args.reps):
            load.append(os.getloadavg()[0])
            runs["native run --web"].append(native(d, res, package))
            first, repeat = browser(d, 2)
            runs["browser, first visit"].append(first)
            runs["browser, repeat visit"].append(repeat)
    finally:
        d.stop()

    wasm = os.path.join(args.page, "hotlaunch.wasm")
    with open(wasm, "rb") as f:
        raw = f.read()
    print("hotlaunch.wasm: %d bytes, %d gzipped (-9)" % (len(raw), len(gzip.compress(raw, 9))))
    print("%d runs each, ms; medians [min – max]; load average %s" % (args.reps, summary(load)))
    print("| contender | time to hand-over | version query | bundle download |")
    print("|---|---|---|---|")
    for name, rows in runs.items():
        print("| %s | %s | %s | %s |" % (name, summary([r["handover"] for r in rows]),
                                         summary([r["version"] for r in rows]),
                                         summary([r["download"] for r in rows])))
    print("| browser | requests | network stack | page | plain JavaScript, same requests |")
    print("|---|---|---|---|---|")
    for name in ("browser, first visit", "browser, repeat visit"):
        rows = runs[name]
        print("| %s | %s | %s | %s | %s |" % (name.split(", ")[1], *(
            summary([r.get(k) for r in rows]) for k in ("requests", "stack", "page", "replay"))))
    base = statistics.median(r["handover"] for r in runs["native run --web"])
    for name in ("browser, first visit", "browser, repeat visit"):
        m = statistics.median(r["handover"] for r in runs[name])
        print("%s / native: %.2f×" % (name, m / base if base else float("inf")))
    page = runs["browser, first visit"] + runs["browser, repeat visit"]
    print("page memory at the hand-over: wasm linear memory %s MiB; renderer peak RSS %s MiB"
          % (summary([r["wasm_mib"] for r in page]), summary([r["renderer_mib"] for r in page])))


if __name__ == "__main__":
    main()
