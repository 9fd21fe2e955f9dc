#!/usr/bin/env python3
"""The web build in headless Chromium against `hotlaunch serve`: the page, the wasm and the
content from one origin, a real launch in the browser each time.

    tests/web/web_test.py --hotlaunch build/default/tools/hotlaunch/hotlaunch \\
        --page build/web/page --work build/web-test

Screenshots go to WORK/artefacts. The last line is "N passed, N failed".
"""
import argparse
import json
import os
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium import Chromium  # noqa: E402
from deployment import Deployment  # noqa: E402

ARGS = None
HANDED_OVER = "window.hotlaunchState.state && window.hotlaunchState.state.gameStart === 'HandedOver'"
STATE = "window.hotlaunchState.state"


def artefact(name):
    os.makedirs(os.path.join(ARGS.work, "artefacts"), exist_ok=True)
    return os.path.join(ARGS.work, "artefacts", name)


class WebTest(unittest.TestCase):
    def setUp(self):
        self.deployment = Deployment(os.path.join(ARGS.work, self._testMethodName), ARGS.hotlaunch,
                                     ARGS.page)
        self.browser = None

    def tearDown(self):
        if self.browser:
            self.browser.close()
        self.deployment.stop()

    def open_page(self, query="", width=720, height=1280):
        self.deployment.start()
        self.browser = Chromium()
        self.browser.resize(width, height)
        self.browser.navigate(self.deployment.base + "index.html" + query)

    def errors(self):
        return self.browser.evaluate("window.hotlaunchState.errors")

    def failure_text(self):
        return self.browser.evaluate(
            "document.getElementById('hotlaunch-failure').hidden ? '' : "
            "document.getElementById('hotlaunch-failure').textContent")

    def assert_no_hand_over(self):
        # The launch has stopped by now; give it a moment more to prove it does not go on.
        time.sleep(1.5)
        self.assertNotEqual(self.browser.evaluate(STATE + ".gameStart"), "HandedOver")

    def log(self):
        """The page's log, and what it shows, for a failure's message."""
        seen = self.browser.evaluate(
            "JSON.stringify({ready: document.readyState, url: location.href, "
            "failure: window.hotlaunchState && window.hotlaunchState.failure, "
            "log: window.hotlaunchState ? window.hotlaunchState.log : []})")
        return seen

    def test_a_published_game_reaches_the_hand_over(self):
        # A large module, so that one bundle arrives in many pieces.
        with open(self.deployment.path("game/hotfix/zPadding.lua"), "w") as f:
            f.write("--[[\n" + ("padding of the hotfix bundle " * 40 + "\n") * 14000 + "]]\n")
        self.deployment.publish()
        self.open_page("?hold")
        # Waiting for the SDK, the label climbs to the first ceiling and stays there.
        self.assertTrue(self.browser.wait_for(STATE + " && " + STATE + ".label === '启动中10%'"),
                        self.log())
        self.browser.screenshot(artefact("loading.png"))
        self.assertEqual(self.browser.evaluate(
            "document.getElementById('hotlaunch-label').textContent"), "启动中10%")
        self.browser.evaluate("window.hotlaunchStart()")
        self.assertTrue(self.browser.wait_for(HANDED_OVER), self.log())
        self.browser.screenshot(artefact("hand-over.png"))
        state = self.browser.evaluate(STATE)
        self.assertEqual(state["label"], "启动中100%")
        self.assertIn("Sample game v1", state.get("gameLabel", ""))
        self.assertEqual(self.errors(), [], self.log())
        self.assertIn("GameMain: the game runs: Sample game v1", self.log())
        self.assertEqual(state["download"]["filesDone"], 3)
        self.assertEqual(self.browser.evaluate(
            "document.getElementById('hotlaunch-bar').getAttribute('aria-valuenow')"), "100")
        # The bar moved inside the large bundle (16 MB): the page drew it part-way through.
        shares = self.browser.evaluate(
            "window.hotlaunchState.states.filter(s => s.download.current === 'hotfix.unity3d')"
            ".map(s => s.download.share)")
        inside = [s for s in shares if 1 / 3 < s < 2 / 3]
        self.assertGreaterEqual(len(inside), 1, shares)
        self.assertEqual(shares, sorted(shares))

    def test_a_damaged_bundle_is_not_loaded_and_the_page_says_why(self):
        self.deployment.publish()
        content = self.deployment.path("content")
        bundle = next(n for n in os.listdir(content) if n.startswith("hotfix.unity3d_"))
        with open(os.path.join(content, bundle), "r+b") as f:
            f.seek(40)
            byte = f.read(1)
            f.seek(40)
            f.write(bytes([byte[0] ^ 0x55]))
        self.open_page()
        self.assertTrue(self.browser.wait_for("window.hotlaunchState.errors.length > 0"), self.log())
        self.assert_no_hand_over()
        first = self.errors()[0]
        self.assertIn("dll hotfix.unity3d: the received bytes have the digest", first)
        self.assertIn("not loaded", first)
        self.assertIn(first, self.failure_text())
        self.assertNotIn("Assembly load dll GameMain", self.log())
        self.browser.screenshot(artefact("damaged-bundle.png"))

    def test_a_missing_list_stops_with_its_error(self):
        self.deployment.publish()
        version = open(self.deployment.path("content/updatever.version")).read().split(",")[0]
        os.remove(self.deployment.path("content", "dllfiles.txt_" + version.strip()))
        self.open_page()
        self.assertTrue(self.browser.wait_for("window.hotlaunchState.errors.length > 0"), self.log())
        self.assert_no_hand_over()
        self.assertEqual(self.errors(), [self.deployment.base + "StreamingAssets/ dllfiles.txt_" +
                                         version.strip() + " is not exists"])
        self.assertIn("is not exists", self.failure_text())
        self.assertNotIn("dll aot.unity3d Load", self.log())

    def test_a_signed_web_release_starts_and_a_tampered_one_does_not(self):
        key = self.deployment.keygen()
        self.deployment.publish("--sign-key", key, "--product", "sample")
        self.deployment.start()
        self.deployment.trust()
        self.browser = Chromium()
        self.browser.navigate(self.deployment.base + "index.html")
        self.assertTrue(self.browser.wait_for(HANDED_OVER), self.log())
        version = self.deployment.version()
        self.assertIn("release statement of version " + version + " accepted", self.log())
        self.assertEqual(self.errors(), [], self.log())

        # The web copy of one bundle replaced on the host together with the list that names
        # it: the list is no longer the one the release signs.
        content = self.deployment.path("content")
        listed = next(n for n in os.listdir(content) if n.startswith("dllfiles.txt_"))
        aot = next(n for n in os.listdir(content) if n.startswith("aot.unity3d_"))
        aot_digest = aot.split("_", 1)[1]
        path = os.path.join(content, listed)
        text = open(path).read()
        hotfix_line = next(l for l in text.splitlines() if l.startswith("{hotfix.unity3d,"))
        text = text.replace(hotfix_line, "{hotfix.unity3d," + aot_digest + "}")
        open(path, "w").write(text)
        os.link(os.path.join(content, aot), os.path.join(content, "hotfix.unity3d_" + aot_digest))
        self.browser.evaluate("localStorage.clear()")
        self.browser.navigate(self.deployment.base + "index.html")
        self.assertTrue(self.browser.wait_for(
            "window.hotlaunchState && window.hotlaunchState.errors.length > 0"), self.log())
        self.assert_no_hand_over()
        self.assertIn("release check failed: " + listed + " is not the signed file list",
                      self.errors()[0])
        self.assertIn("release check failed", self.failure_text())

    def test_a_resize_refits_the_loading_canvas(self):
        self.deployment.publish()
        self.open_page(width=1080, height=1920)
        self.assertTrue(self.browser.wait_for(HANDED_OVER), self.log())
        fit = self.browser.evaluate(STATE + ".fit")
        self.assertEqual((fit["wide"], fit["match"], fit["sidesShown"]), (False, 0, False), fit)
        cases = [
            # width, height, wide, each side piece
            (1080, 1800, True, 24),
            (1536, 2048, True, 120),
            (1080, 2400, False, None),
            (1920, 1080, True, 777.7778),
        ]
        for width, height, wide, side in cases:
            self.browser.resize(width, height)
            expect = "%s.screen.width === %d && %s.screen.height === %d" % (STATE, width, STATE,
                                                                           height)
            self.assertTrue(self.browser.wait_for(expect), (width, height))
            fit = self.browser.evaluate(STATE + ".fit")
            self.assertEqual(fit["wide"], wide, (width, height, fit))
            self.assertEqual(fit["match"], 1 if wide else 0, (width, height, fit))
            if side is None:
                self.assertFalse(fit["sidesShown"], fit)
            else:
                self.assertEqual(len(fit["sides"]), 2, fit)
                for s in fit["sides"]:
                    self.assertAlmostEqual(s, side, places=3)
            # The page draws the side pieces beside the canvas, scaled like it.
            shown = self.browser.evaluate("!document.getElementById('hotlaunch-side-left').hidden")
            self.assertEqual(shown, side is not None)
        self.browser.screenshot(artefact("landscape.png"))

    def test_serve_gives_each_file_the_type_a_browser_needs(self):
        self.deployment.publish()
        self.deployment.start()
        base = self.deployment.base
        bundle = next(n for n in os.listdir(self.deployment.path("content"))
                      if n.startswith("aot.unity3d_"))
        cases = [
            ("hotlaunch.wasm", "application/wasm"),
            ("hotlaunch.js", "text/javascript; charset=utf-8"),
            ("index.html", "text/html; charset=utf-8"),
            ("resources/config.json", "application/json"),
            ("StreamingAssets/" + bundle, "application/octet-stream"),
            ("StreamingAssets/updatever.version", "application/octet-stream"),
        ]
        for path, expected in cases:
            with urllib.request.urlopen(base + path) as response:
                self.assertEqual(response.headers.get("Content-Type"), expected, path)
                self.assertIsNone(response.headers.get("Access-Control-Allow-Origin"), path)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--hotlaunch", required=True, help="the desktop hotlaunch command")
    parser.add_argument("--page", required=True, help="the web build's page folder")
    parser.add_argument("--work", required=True, help="scratch folder (emptied per test)")
    parser.add_argument("tests", nargs="*", help="test names (all when none)")
    ARGS = parser.parse_args()
    loader = unittest.TestLoader()
    suite = (loader.loadTestsFromNames(["WebTest." + n for n in ARGS.tests], sys.modules[__name__])
             if ARGS.tests else loader.loadTestsFromTestCase(WebTest))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    failed = len(result.failures) + len(result.errors)
    print("%d passed, %d failed" % (result.testsRun - failed, failed))
    return 0 if failed == 0 and result.testsRun > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
