// Runs the scenario the test's report server names and posts what the real command channel answered.
// The test puts its server's port at the end of HOME ("…/home-<port>"), so get_home tells it.

const log = (text) => { document.getElementById("log").textContent += text + "\n"; };

async function call(command, args) {
  try {
    return { ok: true, value: await window.kivo.invoke(command, args) };
  } catch (error) {
    return { ok: false, error: String(error) };
  }
}

async function reportServer() {
  const home = await window.kivo.invoke("get_home");
  const port = /home-(\d+)$/.exec(home)[1];
  return `http://127.0.0.1:${port}`;
}

async function post(server, report) {
  log(JSON.stringify(report));
  await fetch(`${server}/report`, { method: "POST", body: JSON.stringify(report) });
}

const scenarios = {
  async commands() {
    const results = {};
    const calls = [
      ["get_home"], ["workspace_entry_mode"], ["workspace_dev_connection"], ["nope"],
      ["set_badge", { count: 1.5 }], ["set_badge", { count: 3 }], ["desktop_updater_target"],
      ["inspect_desktop_update_storage"], ["renderer_ready"],
      ["get_home", new Uint8Array([1, 2, 3])], ["set_badge", new Uint8Array([1])],
    ];
    const answers = [];
    for (const [command, args] of calls) answers.push({ command, ...(await call(command, args)) });
    results.answers = answers;
    return results;
  },
  async widen() {
    return { widened: await call("ensure_extension_window_width"), again: await call("ensure_extension_window_width") };
  },
  async link() {
    document.getElementById("outside").click();
    await new Promise((resolve) => setTimeout(resolve, 700));
    return { location: window.location.href };
  },
  async first() {
    return {};
  },
  async stall() {
    return { stalled: true };  // never reports ready
  },
  async ready() {
    return { ready: await call("renderer_ready") };
  },
  async roundtrips() {
    const count = 10000;
    const times = [];
    for (let i = 0; i < count; i++) {
      const start = performance.now();
      await window.kivo.invoke("get_home");
      times.push(performance.now() - start);
    }
    times.sort((a, b) => a - b);
    return { count, median: times[Math.floor(count / 2)] };
  },
};

async function main() {
  const server = await reportServer();
  const name = await (await fetch(`${server}/scenario`)).text();
  if (!["stall", "ready", "first"].includes(name)) await call("renderer_ready");
  const result = await scenarios[name]();
  await post(server, { scenario: name, loadedAt: Date.now(), ...result });
}

main().catch((error) => log("failed: " + error));
