#!/usr/bin/env python3
"""Opens the web build's page in headless Chromium, waits for the hand-over (or a failure),
saves a screenshot and prints what the page shows: snapshot.py URL OUT.png"""
import sys

sys.path.insert(0, __import__("os").path.dirname(__import__("os").path.abspath(__file__)))
from chromium import Chromium  # noqa: E402


def main():
    url, out = sys.argv[1], sys.argv[2]
    with Chromium() as browser:
        browser.navigate(url)
        done = browser.wait_for(
            "window.hotlaunchState.failure || (window.hotlaunchState.state && "
            "window.hotlaunchState.state.gameStart === 'HandedOver' && "
            "window.hotlaunchState.state.handOverMs !== undefined)", timeout=30)
        browser.screenshot(out)
        state = browser.evaluate("window.hotlaunchState.state") or {}
        failure = browser.evaluate("window.hotlaunchState.failure")
    if failure:
        print("  page: " + failure.replace("\n", "\n  page: "))
        return 1
    if not done:
        print("  page: no hand-over within 30 s")
        return 1
    print("  page: label %s, the game took over %s ms after OnSdkInitSuccess: %s"
          % (state.get("label"), state.get("handOverMs"), state.get("gameLabel", "")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
