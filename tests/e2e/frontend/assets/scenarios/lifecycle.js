// Scenarios of the program's life: how it ends and what the next start finds.

export async function pending({ call }) {
  return { pending: await call("pending_crash_report") };
}

// Starts an engine that takes long to become ready, and reports before the answer comes.
export async function slowEngine({ call, server }) {
  const connection = call("workspace_connection", { clientLocale: null });
  await fetch(`${server}/report`, { method: "POST", body: JSON.stringify({ scenario: "lifecycle.slowEngine", asked: true }) });
  await connection;
  return { answered: true };
}

// Starts three terminal probes and restarts while their login shells still run (the test's
// profile keeps them for far longer than the probes' own deadline).
async function restartWithProbes(call, command) {
  for (let i = 0; i < 3; ++i) call("inspect_terminal_kivo").catch(() => {});
  await new Promise((resolve) => setTimeout(resolve, 700));
  return { restart: await call(command) };
}

export async function desktopRestartWithProbes({ call }) {
  return restartWithProbes(call, "desktop_restart_for_update");
}

export async function restartAfterUpdateWithProbes({ call }) {
  return restartWithProbes(call, "restart_after_update");
}

// Opens a save dialog, reports, and reports again with what the dialog answered.
export async function saveAtEnd({ call, server }) {
  const exported = call("workspace_export_conversation", { text: "Notes of a conversation" });
  await fetch(`${server}/report`, { method: "POST", body: JSON.stringify({ scenario: "lifecycle.saveAtEnd", asked: true }) });
  return { answer: await exported };
}

// Starts two terminal probes, whose login shells the test's profile keeps running, and reports.
export async function probesRunning({ call, server }) {
  for (let i = 0; i < 2; ++i) call("inspect_terminal_kivo").catch(() => {});
  await new Promise((resolve) => setTimeout(resolve, 700));
  await fetch(`${server}/report`, { method: "POST", body: JSON.stringify({ scenario: "lifecycle.probesRunning", probing: true }) });
  return { probing: true };
}

// Reports, then keeps the page's web process busy in a script for a minute.
export async function busyPage({ server }) {
  await fetch(`${server}/report`, { method: "POST", body: JSON.stringify({ scenario: "lifecycle.busyPage", busy: true }) });
  const until = Date.now() + 60000;
  while (Date.now() < until) {}
  return { busy: false };
}

// Reports, then restarts after an update at once: the test's signal meets the restart. A probe
// whose login shell lasts keeps a call open, so an end that comes first still takes calls a while.
export async function reportThenRestart({ call, server }) {
  call("inspect_terminal_kivo").catch(() => {});
  await fetch(`${server}/report`, { method: "POST", body: JSON.stringify({ scenario: "lifecycle.reportThenRestart", asked: true }) });
  return { restart: await call("restart_after_update") };
}
