"""A published game behind `hotlaunch serve`, with the web build's page on the same origin.

The page folder holds links to the built page (build/web/page) and the built-in resources
of this deployment (resources/GameVersion.json and resources/config.json, which names the
server); `hotlaunch serve --page` serves it at /, the version server and the content
(/StreamingAssets/) beside it.
"""
import json
import os
import secrets
import shutil
import subprocess
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def key_line(pem_file):
    """The Base64 body of a PEM public key on one line, as the configuration holds it."""
    with open(pem_file) as f:
        return "".join(l.strip() for l in f if l.strip() and not l.startswith("-----"))


class Deployment:
    def __init__(self, work, hotlaunch, page, formal=False):
        self.work = work
        self.hotlaunch = hotlaunch
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        shutil.copytree(os.path.join(ROOT, "examples/sample-game"), self.path("game"))
        self.php_key = secrets.token_hex(12)
        self.report_key = secrets.token_hex(12)
        self.write("keys.json", json.dumps({"url": {"phpKey": self.php_key,
                                                    "reportKey": self.report_key}}))
        self.page = self.path("page")
        os.makedirs(os.path.join(self.page, "resources"))
        for name in os.listdir(page):
            os.symlink(os.path.join(os.path.abspath(page), name), os.path.join(self.page, name))
        record = "formal" if formal else "plain"
        shutil.copy(os.path.join(ROOT, "examples/start-resources", record, "GameVersion.json"),
                    os.path.join(self.page, "resources/GameVersion.json"))
        self.serve = None
        self.base = None
        self.release_keys = []

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)

    def run(self, *args):
        done = subprocess.run([self.hotlaunch, *args], capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError("hotlaunch %s failed: %s" % (" ".join(args), done.stderr))
        return done

    def publish(self, *extra):
        self.run("publish", "--quiet", "--game", self.path("game"), "--out", self.path("content"),
                 *extra)

    def keygen(self, name="keys"):
        self.run("keygen", "--out", self.path(name))
        return self.path(name, "release-private.pem")

    def trust(self, name="keys"):
        self.release_keys.append(key_line(self.path(name, "release-public.pem")))
        self.configure()

    def start(self):
        port_file = self.path("port")
        self.serve_log = open(self.path("serve.log"), "w")
        self.serve = subprocess.Popen(
            [self.hotlaunch, "serve", "--quiet", "--port", "0", "--port-file", port_file,
             "--config", self.path("keys.json"), "--content", self.path("content"),
             "--db", self.path("telemetry.sqlite"), "--page", self.page],
            stdout=subprocess.DEVNULL, stderr=self.serve_log)
        for _ in range(600):
            if os.path.exists(port_file) and open(port_file).read().strip():
                break
            time.sleep(0.01)
        self.base = "http://127.0.0.1:%s/" % open(port_file).read().strip()
        self.configure()

    def configure(self):
        if not self.base:
            return
        config = {"game_code": "web", "center3": self.base, "reportURL": self.base + "report",
                  "url": {"phpKey": self.php_key, "reportKey": self.report_key}}
        if self.release_keys:
            config["releaseKeys"] = self.release_keys
        with open(os.path.join(self.page, "resources/config.json"), "w") as f:
            json.dump(config, f)

    def version(self):
        with open(self.path("content/updatever.txt")) as f:
            return f.readline().strip()

    def stop(self):
        if self.serve:
            self.serve.terminate()
            self.serve.wait(timeout=10)
            self.serve = None
            self.serve_log.close()
