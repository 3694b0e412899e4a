// The fixture page: asks the test which scenario to play and reports what it saw through the
// call channel itself.

const invoke = (command, args) => window.kivo.invoke(command, args);
const report = (value) => invoke("report", value);
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function settle(promise) {
  try {
    return { ok: true, value: await promise };
  } catch (error) {
    return { ok: false, error, errorType: typeof error };
  }
}

// Adds a subframe and waits for the first message it posts.
function frameMessage(src) {
  return new Promise((resolve) => {
    const listener = (event) => {
      if (event.source !== frame.contentWindow) return;
      window.removeEventListener("message", listener);
      resolve(event.data);
    };
    window.addEventListener("message", listener);
    const frame = document.createElement("iframe");
    frame.src = src;
    document.body.append(frame);
  });
}

function clickLink(href) {
  const link = document.createElement("a");
  link.href = href;
  link.textContent = href;
  document.body.append(link);
  link.click();
}

const scenarios = {
  async load() {
    document.getElementById("status").textContent = "Module ran";
    await report({ done: true, moduleRan: true, href: location.href, invokeType: typeof window.kivo.invoke });
  },

  async events() {
    const received = new Promise((resolve) => {
      window.addEventListener("kivo:shell-event", (event) => resolve(event.detail), { once: true });
    });
    const hostile = '"); throw new Error("injected"); ("\u2028</script>\\';
    const emitted = await settle(invoke("emit", { name: "probe", payload: { text: hostile, list: [1, null] } }));
    await report({ done: true, emitted, detail: await received, hostile });
  },

  async calls() {
    const cyclic = {};
    cyclic.self = cyclic;
    const results = {
      echo: await settle(invoke("echo", { text: "grüße", list: [1, 2.5, null, true] })),
      defaultArgs: await settle(window.kivo.invoke("echo")),
      failure: await settle(invoke("fail", {})),
      unknown: await settle(invoke("nope", {})),
      bytes: await settle(invoke("bytes", new Uint8Array([0, 1, 2, 255]))),
      buffer: await settle(invoke("bytes", new Uint8Array([7, 9]).buffer)),
      later: await settle(invoke("later", {})),
      dropped: await settle(invoke("dropped", {})),
      cyclic: await settle(invoke("echo", cyclic)),
      origin: await settle(invoke("origin", {})),
      subframe: await frameMessage("/frame.html"),
      badBytes: await settle(invoke("fail_bytes", {})),
      quoted: await settle(invoke("fail_quoted", {})),
    };
    // Names with a lone surrogate or a NUL, and the error texts naming them, must arrive whole.
    // The report carries them as JSON text: its own JSON could not hold a lone surrogate.
    const names = ["nope\uD800\uD800x", "nope\u0000x", "nope\uDC00", "nope\uD83D\uDE00", '"nope', "plugin:app|version\uD800x"];
    results.names = [];
    for (const name of names) {
      const answer = await settle(invoke(name, {}));
      results.names.push({ name: JSON.stringify(name), ok: answer.ok, error: JSON.stringify(answer.error) });
    }
    await report({ done: true, results });
  },

  // A page may hand the shell any text as its arguments: it only has to replace JSON.stringify.
  async limits() {
    const stringify = JSON.stringify;
    const marker = {};
    const sendText = (command, text) => {
      JSON.stringify = (value) => (value === marker ? text : stringify(value));
      try {
        return settle(invoke(command, marker));
      } finally {
        JSON.stringify = stringify;
      }
    };
    const nested = (depth) => "[".repeat(depth) + "]".repeat(depth);
    const results = {
      deep: await sendText("echo", `{"payload":${nested(70000)}}`),
      afterDeep: await settle(invoke("echo", { still: "answered" })),
      // Only whether it was answered: the answer itself is too deep for a report.
      atTheLimit: (await sendText("echo", `{"payload":${nested(127)}}`)).ok,
      duplicate: await sendText("echo", '{"a":1,"a":2}'),
      duplicateInside: await sendText("echo", '{"payload":{"a":1,"a":2}}'),
      outOfRange: await sendText("echo", '{"n":1e400}'),
      byteOrderMark: await sendText("echo", "\uFEFF{}"),
      afterNul: await sendText("echo", '{}\u0000{"x":1}'),
    };
    // 50 MB without the token, then a cheap call: the shell must not read the arguments first.
    const channel = window.webkit.messageHandlers.kivo;
    const big = "[".repeat(50 * 1000 * 1000);
    const timed = async (message) => {
      const started = performance.now();
      const refused = channel.postMessage(message).then(
        () => "answered",
        (error) => error.message,
      );
      await invoke("echo", {});
      return { ms: performance.now() - started, refused: await refused };
    };
    results.noMessage = await timed(big);
    results.tokenless = await timed('call\n\n"echo"\nj' + big);
    await report({ done: true, results });
  },

  async media() {
    const item = await fetch("kivo-media://localhost/item?size=small");
    const text = await item.text();
    // The scheme's own page fetches what is dropped: only its origin may read that answer.
    const dropped = await frameMessage("kivo-media://localhost/page");
    const streamedAnswer = await fetch("kivo-media://localhost/streamed");
    const streamedBytes = new Uint8Array(await streamedAnswer.arrayBuffer());
    let sum = 0;
    for (const byte of streamedBytes) sum = (sum + byte) >>> 0;
    const streamed = { status: streamedAnswer.status, size: streamedBytes.length, sum };
    const cutAnswer = await fetch("kivo-media://localhost/cut");
    const cut = { status: cutAnswer.status, read: await cutAnswer.arrayBuffer().then(() => true, () => false) };
    const abort = new AbortController();
    const endless = (await fetch("kivo-media://localhost/endless", { signal: abort.signal })).body.getReader();
    const first = await endless.read();
    abort.abort();
    const aborted = {
      first: first.value?.length > 0,
      producer: await (await fetch("kivo-media://localhost/endless-abandoned")).text(),
    };
    // Aborted while the engine's read waits for bytes that are not coming.
    const quiet = new AbortController();
    const silent = (await fetch("kivo-media://localhost/silent", { signal: quiet.signal })).body.getReader();
    const silentFirst = await silent.read();
    quiet.abort();
    aborted.silentFirst = silentFirst.value?.length > 0;
    aborted.silentProducer = await (await fetch("kivo-media://localhost/silent-abandoned")).text();
    // The app's scheme serves its own host only.
    const elsewhere = await settle(fetch("kivo://elsewhere/index.html"));
    await report({
      done: true,
      status: item.status,
      text,
      header: item.headers.get("X-Kivo-Test"),
      dropped,
      elsewhere: elsewhere.ok ? "served" : "refused",
      streamed,
      cut,
      aborted,
    });
  },

  async navigation() {
    const frame = await frameMessage("/frame.html");
    const panelUrl = await invoke("panel_url", {});
    const panel = await frameMessage(panelUrl);
    clickLink("https://example.invalid/clicked");
    await pause(200);
    location.href = "mailto:someone@example.invalid";
    await pause(200);
    // A loopback port, so that no name is looked up; the guard stops the load whether or not it is served.
    location.href = "http://127.0.0.1:39999/scripted";
    await pause(1000);
    await report({ done: true, href: location.href, frame: frame.frame, panel });
  },

  async clicks() {
    // Two large links in known places, clicked for real by the test.
    const place = (top) => `position:fixed;left:0;top:${top}px;width:300px;height:100px;display:block`;
    document.body.innerHTML =
      `<a href="https://example.invalid/real-click" style="${place(0)}">same frame</a>` +
      `<a href="https://example.invalid/new-window" target="_blank" style="${place(200)}">new window</a>`;
    const pending = fetch("kivo-media://localhost/item?slow").then((r) => r.text(), (e) => `failed: ${e}`);
    await invoke("click_at", [{ x: 150, y: 50 }, { x: 150, y: 250 }]);
    await pause(1000);
    await report({ done: true, href: location.href, pending: await pending });
  },

  async held() {
    // Neither is answered before the window is gone.
    fetch("kivo-media://localhost/held").catch(() => {});
    invoke("held_call", {}).catch(() => {});
  },
};

invoke("scenario", {}).then((name) => scenarios[name]());
