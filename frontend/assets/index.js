// The stand-in front end: shows what the shell answers to a few of its commands.

const rows = new Map(
  [...document.querySelectorAll("[data-row]")].map((row) => [row.dataset.row, row]),
);

function show(name, state, text) {
  const row = rows.get(name);
  if (!row) return;
  row.dataset.state = state;
  row.querySelector("dd").textContent = text;
}

function errorText(error) {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

function shellBridge() {
  const bridge = window.kivo;
  return bridge && typeof bridge.invoke === "function" ? bridge : null;
}

async function showAnswer(bridge, name, command, describe) {
  try {
    show(name, "ok", describe(await bridge.invoke(command, {})));
  } catch (error) {
    show(name, "error", errorText(error));
  }
}

function describeItem(item) {
  const name = item.path.split("/").pop() || item.path;
  return item.kind === "directory" ? `${name} (folder)` : `${name} (${item.byteSize} bytes)`;
}

// The shell hands dropped files over as the shell event "drop" with their paths; the shell
// tells what each one is.
function listenForDrops(bridge) {
  window.addEventListener("kivo:shell-event", async (event) => {
    const { name, payload } = event.detail || {};
    if (name !== "drop" || !payload || !Array.isArray(payload.paths)) return;
    try {
      const items = await bridge.invoke("classify_attachment_paths", { paths: payload.paths });
      show("dropped", "ok", items.map(describeItem).join(", "));
    } catch (error) {
      show("dropped", "error", errorText(error));
    }
  });
}

function start() {
  const bridge = shellBridge();
  if (!bridge) {
    show("bridge", "error", "Not available: this page is not running inside Kivo Desktop");
    for (const name of ["renderer", "home", "entry-mode", "dropped"]) show(name, "pending", "Needs the shell");
    return;
  }
  show("bridge", "ok", "Connected");

  // Reported first, so the shell knows the page rendered; a shell without the command yet
  // rejects it, which is no fault of the page.
  bridge.invoke("renderer_ready", {}).then(
    () => show("renderer", "ok", "Reported ready"),
    () => show("renderer", "pending", "Not acknowledged by the shell"),
  );
  showAnswer(bridge, "home", "get_home", (home) => (home === "" ? "None found" : String(home)));
  showAnswer(bridge, "entry-mode", "workspace_entry_mode", (mode) => String(mode));
  listenForDrops(bridge);
}

start();
