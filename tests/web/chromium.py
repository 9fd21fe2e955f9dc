"""Headless Chromium driven over its DevTools pipe, with the Python standard library only.

Chromium reads DevTools commands from fd 3 and writes its answers and events to fd 4, each
message JSON ended by a NUL byte (--remote-debugging-pipe). One page target is attached in
flat mode; commands wait for their answer, events are kept for those who ask.
"""
import base64
import json
import os
import shutil
import subprocess
import tempfile
import time


def find_chromium():
    """Chromium from $HOTLAUNCH_CHROMIUM, else the first of its names on the PATH."""
    path = os.environ.get("HOTLAUNCH_CHROMIUM")
    if path:
        return path
    for name in ("chromium", "chromium-browser", "google-chrome"):
        found = shutil.which(name)
        if found:
            return found
    raise RuntimeError("no chromium on the PATH (scripts/install-deps installs Debian's)")


class Chromium:
    def __init__(self, width=720, height=1280, extra=()):
        self.profile = tempfile.mkdtemp(prefix="hotlaunch-chromium-")
        args = [
            find_chromium(), "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + self.profile, "--remote-debugging-pipe",
            "--window-size=%d,%d" % (width, height), *extra, "about:blank",
        ]
        # Chromium's sandbox cannot start as root; users are not root, so only then.
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()

        def wire():
            # Into place after the fork; dup2 leaves the copies open across exec. The pipe
            # ends may sit at 3 or 4 themselves, so they move out of the way first.
            r, w = os.dup(to_browser_r), os.dup(from_browser_w)
            os.dup2(r, 3)
            os.dup2(w, 4)

        # close_fds would close 3 and 4 again after wire() has run.
        self.process = subprocess.Popen(args, close_fds=False, preexec_fn=wire,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._buffer = b""
        self._next_id = 0
        self.events = []
        self.session = None
        targets = self.command("Target.getTargets")["targetInfos"]
        page = next(t for t in targets if t["type"] == "page")
        self.session = self.command("Target.attachToTarget", targetId=page["targetId"],
                                    flatten=True, session=None)["sessionId"]
        # No Runtime.enable: with it every console line of the page crosses the pipe, and
        # the page's log would cost far more than in a player's browser.
        self.command("Page.enable")

    def _read_message(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\0" not in self._buffer:
            import select
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("chromium did not answer")
            ready, _, _ = select.select([self._from_browser], [], [], left)
            if ready:
                chunk = os.read(self._from_browser, 1 << 20)
                if not chunk:
                    raise RuntimeError("chromium closed its DevTools pipe")
                self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message)

    def command(self, method, timeout=30, session="page", **params):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params}
        if session == "page" and self.session:
            message["sessionId"] = self.session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        while True:
            answer = self._read_message(timeout)
            if answer.get("id") == self._next_id:
                if "error" in answer:
                    raise RuntimeError("%s: %s" % (method, answer["error"]))
                return answer.get("result", {})
            self.events.append(answer)

    def evaluate(self, expression):
        result = self.command("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            raise RuntimeError("%s: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def navigate(self, url):
        self.command("Page.navigate", url=url)

    def wait_for(self, expression, timeout=45, interval=0.02):
        """Polls `expression` until it is truthy; returns its value, or None at the timeout."""
        deadline = time.monotonic() + timeout
        # Before the page has loaded, its objects are not there yet.
        guarded = "(() => { try { return (%s); } catch (e) { return null; } })()" % expression
        while time.monotonic() < deadline:
            value = self.evaluate(guarded)
            if value:
                return value
            time.sleep(interval)
        return None

    def resize(self, width, height):
        self.command("Emulation.setDeviceMetricsOverride", width=width, height=height,
                     deviceScaleFactor=1, mobile=False)

    def screenshot(self, path):
        data = self.command("Page.captureScreenshot", format="png")["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def metrics(self):
        return {m["name"]: m["value"] for m in self.command("Performance.getMetrics")["metrics"]}

    def close(self):
        try:
            self.command("Browser.close", session=None, timeout=5)
        except Exception:
            pass
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self._to_browser)
        os.close(self._from_browser)
        shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
