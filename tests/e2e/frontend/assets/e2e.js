// Runs the scenario the test's report server names and posts what the real command channel answered.
// The test puts its server's port at the end of HOME ("…/home-<port>"), so get_home tells it.

export const log = (text) => { document.getElementById("log").textContent += text + "\n"; };

export async function call(command, args) {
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
    const before = await call("plugin:window|inner_size");
    const resized = new Promise((resolve) => window.addEventListener("resize", resolve, { once: true }));
    const widened = await call("ensure_extension_window_width");
    // A compositor may answer the new size a little later: the page sees it arrive.
    await Promise.race([resized, new Promise((resolve) => setTimeout(resolve, 10000))]);
    const after = await call("plugin:window|inner_size");
    return { before, widened, after, again: await call("ensure_extension_window_width") };
  },
  async unhandled() {
    return {
      opened: await call("plugin:opener|open_url", { url: "tel:+100" }),
      loneSurrogate: await call("plugin:opener|open_url", { url: "file:///\uD800" }),
    };
  },
  async size() {
    return { inner: await call("plugin:window|inner_size") };
  },
  async link() {
    document.getElementById("outside").click();
    await new Promise((resolve) => setTimeout(resolve, 700));
    return { location: window.location.href };
  },
  async first() {
    return {};
  },
  async media() {
    const connection = await call("workspace_connection", { clientLocale: null });
    if (!connection.ok) return { connection };
    const image = new Image();
    const loaded = await new Promise((resolve) => {
      image.onload = () => resolve(true);
      image.onerror = () => resolve(false);
      image.src = "kivo-media://localhost/00000000000000000000000000000000000000000000000000000000000000a1";
      document.body.append(image);
    });
    const video = document.createElement("video");
    video.muted = true;
    document.body.append(video);
    const played = await new Promise((resolve) => {
      const timer = setTimeout(() => resolve({ played: false, error: video.error && video.error.code }), 20000);
      video.addEventListener("timeupdate", () => {
        if (video.currentTime > 0) { clearTimeout(timer); resolve({ played: true, currentTime: video.currentTime }); }
      });
      video.addEventListener("error", () => { clearTimeout(timer); resolve({ played: false, error: video.error && video.error.code }); });
      video.src = "kivo-media://localhost/00000000000000000000000000000000000000000000000000000000000000b2";
      video.play().catch(() => {});
    });
    // The same item given in markup, through a <source> element.
    const holder = document.createElement("div");
    holder.innerHTML = '<video muted><source type="video/webm" src="kivo-media://localhost/00000000000000000000000000000000000000000000000000000000000000b2"></video>';
    document.body.append(holder);
    const markup = holder.querySelector("video");
    const markupPlayed = await new Promise((resolve) => {
      const timer = setTimeout(() => resolve(false), 20000);
      markup.addEventListener("timeupdate", () => { if (markup.currentTime > 0) { clearTimeout(timer); resolve(true); } });
      markup.play().catch(() => {});
    });
    const missing = await new Promise((resolve) => {
      const other = new Image();
      other.onload = () => resolve(false);
      other.onerror = () => resolve(true);
      other.src = "kivo-media://localhost/" + "f".repeat(64);
    });
    return {
      connection: { ok: true, port: connection.value.port, tokenLength: connection.value.token.length,
                    keys: Object.keys(connection.value) },
      image: { loaded, width: image.naturalWidth, height: image.naturalHeight },
      video: played,
      markupVideoPlayed: markupPlayed,
      sourceAttribute: markup.querySelector("source").src,
      missingRefused: missing,
    };
  },
  async crash() {
    const before = await call("pending_crash_report");
    const recorded = await call("record_renderer_failure", { errorName: "RangeError", componentNames: ["App", "Panel"] });
    const pending = await call("pending_crash_report");
    const draft = pending.value || {};
    const submitted = await call("submit_crash_report", {
      report: {
        reportVersion: 1, consentVersion: 1, appVersion: draft.appVersion, engineVersion: "1.2.0",
        platform: draft.platform, arch: draft.arch, kind: draft.kind,
        occurredAt: new Date(draft.occurredAtMs || 0).toISOString(), fingerprint: draft.fingerprint,
        summary: draft.summary, userDescription: "It stopped.", context: draft.context,
      },
    });
    const refused = await call("submit_crash_report", {});
    const kept = await call("pending_crash_report");
    const discarded = await call("discard_pending_crash_report");
    const after = await call("pending_crash_report");
    return { before, recorded, pending, submitted, refused, kept, discarded, after };
  },
  async stall() {
    return { stalled: true };  // never reports ready
  },
  async ready() {
    return { ready: await call("renderer_ready") };
  },
  async roundtrips() {
    // The page's clock is coarse (about a millisecond): time batches of calls and take the median
    // of their per-call means.
    const batches = 100;
    const perBatch = 100;
    const means = [];
    for (let b = 0; b < batches; b++) {
      const start = performance.now();
      for (let i = 0; i < perBatch; i++) await window.kivo.invoke("get_home");
      means.push((performance.now() - start) / perBatch);
    }
    means.sort((a, b) => a - b);
    return { count: batches * perBatch, median: means[Math.floor(batches / 2)] };
  },
};

// "<module>.<name>" runs export <name> of /assets/scenarios/<module>.js with the page's helpers.
async function runScenario(name, server) {
  if (scenarios[name]) return scenarios[name]();
  const [module, entry] = name.split(".");
  const scenarioModule = await import(`/assets/scenarios/${module}.js`);
  return scenarioModule[entry]({ call, log, server });
}

async function main() {
  const server = await reportServer();
  const name = await (await fetch(`${server}/scenario`)).text();
  if (!["stall", "ready", "first"].includes(name)) await call("renderer_ready");
  const result = await runScenario(name, server);
  await post(server, { scenario: name, loadedAt: Date.now(), ...result });
}

main().catch((error) => log("failed: " + error));
