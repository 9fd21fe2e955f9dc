// The loading page of the web build: fetches the built-in resources, starts the launcher
// (hotlaunch.js / hotlaunch.wasm), draws what it reports — the label "启动中N%", a bar fed
// by the web download, the screen fit of the loading canvas — and plays the native side
// of the app: it answers with OnSdkInitSuccess once the launcher runs. A failure is shown
// in words. A studio sets window.hotlaunchConfig before this script to change where things
// are (see docs/building.md, "The web build").
(function () {
  "use strict";
  const config = Object.assign({
    // Where hotlaunch.js and hotlaunch.wasm are, and the built-in resources.
    base: "",
    resources: "resources/",
    resourceNames: ["GameVersion.json", "config.json"],
    // The object and message that start the launch, as the native side sends them.
    launcherObject: "LoadDll",
  }, window.hotlaunchConfig || {});

  const $ = (id) => document.getElementById(id);
  // What the page knows, for people and for tests: the launcher's last report, every error
  // line, and the log.
  const page = window.hotlaunchState = {state: null, states: [], errors: [], log: [], failure: null};

  function showFailure(text) {
    page.failure = text;
    const box = $("hotlaunch-failure");
    box.textContent = text;
    box.hidden = false;
  }

  // The loading canvas is laid out for 720 by 1280 units; the fit says whether it is scaled
  // by the window's height (a wide window, side pieces beside it) or by its width.
  function layout(fit) {
    const w = window.innerWidth, h = window.innerHeight;
    const canvas = $("hotlaunch-canvas");
    const byHeight = fit && fit.match >= 1;
    const scale = byHeight ? h / 1280 : w / 720;
    canvas.style.width = 720 * scale + "px";
    canvas.style.height = 1280 * scale + "px";
    const sides = fit && fit.sidesShown ? fit.sides : [];
    ["left", "right"].forEach((name, i) => {
      const side = $("hotlaunch-side-" + name);
      side.hidden = !(sides.length > i);
      side.style.width = sides.length > i ? sides[i] * scale + "px" : "0";
    });
  }

  function onState(state) {
    page.state = state;
    page.states.push(state);
    $("hotlaunch-label").textContent = state.label;
    const share = Math.round((state.download.share || 0) * 100);
    $("hotlaunch-bar-fill").style.width = share + "%";
    $("hotlaunch-bar").setAttribute("aria-valuenow", String(share));
    // The fit changes with the window only; the label changes every frame.
    const fit = JSON.stringify(state.fit);
    if (fit !== page.fitShown) {
      page.fitShown = fit;
      layout(state.fit);
    }
    if (state.gameStart === "HandedOver") {
      const game = $("hotlaunch-game");
      game.hidden = false;
      game.textContent = state.gameLabel || "游戏已启动";
    }
    if (state.gameStart === "Failed" && !page.failure)
      showFailure("游戏无法启动 — the game could not start:\n" + (page.errors[0] || ""));
  }

  function onLog(level, line) {
    page.log.push("[" + level + "] " + line);
    if (level !== "error") return;
    page.errors.push(line);
    // Every error of a launch is shown; the first says why it stopped.
    showFailure("启动失败 — the launch stopped:\n" + page.errors.join("\n"));
  }

  async function fetchResources() {
    const files = {};
    for (const name of config.resourceNames) {
      const response = await fetch(config.resources + name, {cache: "no-store"});
      if (!response.ok)
        throw new Error("the built-in resource " + name + " is missing (HTTP " + response.status + ")");
      files[name] = new Uint8Array(await response.arrayBuffer());
    }
    return files;
  }

  function loadScript(src) {
    return new Promise((resolve, reject) => {
      const script = document.createElement("script");
      script.src = src;
      script.onload = resolve;
      script.onerror = () => reject(new Error("cannot load " + src));
      document.head.appendChild(script);
    });
  }

  async function start() {
    const files = await fetchResources();
    await loadScript(config.base + "hotlaunch.js");
    const module = await window.createHotlaunch({
      locateFile: (path) => config.base + path,
      hotlaunchPage: {onState, onLog, onFailure: showFailure},
      preRun: [(m) => {
        m.FS.mkdir("/resources");
        for (const [name, bytes] of Object.entries(files)) m.FS.writeFile("/resources/" + name, bytes);
      }],
      print: (line) => console.log(line),
      printErr: (line) => console.warn(line),
    });
    page.module = module;
    // The web shell's SDK is ready at once: the launch starts. With "?hold" in the address
    // the page waits for hotlaunchStart() instead (the loading screen as it waits for the SDK).
    const sdkReady = () => module.ccall("hotlaunch_page_send_message", null,
                                        ["string", "string", "string"],
                                        [config.launcherObject, "OnSdkInitSuccess", ""]);
    if (new URLSearchParams(window.location.search).has("hold")) window.hotlaunchStart = sdkReady;
    else sdkReady();
  }

  window.addEventListener("resize", () => layout(page.state && page.state.fit));
  layout(null);
  start().catch((e) => showFailure("启动失败 — the page could not start: " + (e && e.message || e)));
})();
