// Scenarios of pasted and presentation images and dropped items. The test puts its fixtures in
// the home; "ready" reports tell it when the page listens, so that it can paste or drop.

async function ready(server, stage) {
  await fetch(`${server}/report`, { method: "POST", body: JSON.stringify({ stage }) });
}

function toBase64(bytes) {
  let binary = "";
  for (let at = 0; at < bytes.length; at += 0x8000) binary += String.fromCharCode.apply(null, bytes.subarray(at, at + 0x8000));
  return btoa(binary);
}

async function home(call) {
  return (await call("get_home")).value;
}

// The whole window is one editable area, so that a click anywhere focuses it for Ctrl+V.
export async function paste({ call, server }) {
  const area = document.createElement("div");
  area.contentEditable = "true";
  area.style.cssText = "position: fixed; inset: 0; background: white;";
  document.body.append(area);
  area.focus();
  const pasted = new Promise((resolve) => {
    document.addEventListener("paste", async (event) => {
      event.preventDefault();
      const items = [...event.clipboardData.items];
      const types = items.map((item) => `${item.kind}:${item.type}`);
      const image = items.find((item) => item.kind === "file" && item.type === "image/png");
      if (image) {
        resolve({ types, bytes: new Uint8Array(await image.getAsFile().arrayBuffer()) });
        return;
      }
      try {
        const entries = await navigator.clipboard.read();
        const found = entries.find((entry) => entry.types.includes("image/png"));
        types.push("async:" + entries.map((entry) => entry.types.join("+")).join(","));
        resolve({ types, bytes: found ? new Uint8Array(await (await found.getType("image/png")).arrayBuffer()) : null });
      } catch (error) {
        resolve({ types, error: String(error) });
      }
    }, { once: true });
  });
  await ready(server, "paste-ready");
  const { types, bytes, error } = await pasted;
  if (!bytes) return { types, error };
  const dataBase64 = toBase64(bytes);
  return { types, size: bytes.length, dataBase64, stored: await call("write_temp_image", { dataBase64 }) };
}

export async function presentation({ call }) {
  const folder = await home(call);
  const answer = await call("read_presentation_image", { path: `${folder}/presentation.png` });
  const shown = answer.ok
    ? await new Promise((resolve) => {
        const image = new Image();
        image.onload = () => resolve({ loaded: true, width: image.naturalWidth, height: image.naturalHeight });
        image.onerror = () => resolve({ loaded: false });
        image.src = answer.value;
        document.body.append(image);
      })
    : null;
  return {
    answer: answer.ok ? { ok: true, length: answer.value.length, value: answer.value } : answer,
    shown,
    refused: await call("read_presentation_image", { path: `${folder}/notes.txt` }),
  };
}

export async function drop({ call, server }) {
  let engineDrops = 0;
  document.addEventListener("dragover", (event) => event.preventDefault());
  document.addEventListener("drop", (event) => { engineDrops += 1; event.preventDefault(); });
  const dropped = new Promise((resolve) => {
    window.addEventListener("kivo:shell-event", (event) => {
      if (event.detail.name === "drop") resolve(event.detail.payload);
    });
  });
  await ready(server, "drop-ready");
  const payload = await dropped;
  const classified = await call("classify_attachment_paths", { paths: payload.paths });
  return { payload, classified, engineDrops };
}
