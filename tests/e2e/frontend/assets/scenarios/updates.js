// Scenarios of the update and restart commands.

async function postInterim(server, report) {
  await fetch(`${server}/report`, { method: "POST", body: JSON.stringify(report) });
}

// Checks, downloads and installs through the plug-in, reports, then restarts into the new version.
export async function install({ call, server }) {
  const info = await call("desktop_update_info");
  const check = await call("desktop_check_update");
  const installed = check.ok && check.value
    ? await call("plugin:updater|download_and_install", { rid: check.value.rid })
    : { ok: false, error: "no update offered" };
  const closedRid = check.ok && check.value ? await call("plugin:resources|close", { rid: check.value.rid }) : null;
  const afterClose = check.ok && check.value
    ? await call("plugin:updater|install", { rid: check.value.rid })
    : null;
  const marker = await call("take_update_restart_marker");
  await postInterim(server, { scenario: "updates.install", info, check, installed, closedRid, afterClose, marker });
  // Never answered: the process is replaced. An answer here would be a false failure.
  const restart = await call("restart_after_update");
  await postInterim(server, { scenario: "updates.answered", restart });
  return { restart };
}

// The second page load, in the process the restart started.
export async function afterRestart({ call }) {
  return {
    first: await call("take_update_restart_marker"),
    second: await call("take_update_restart_marker"),
    pending: await call("pending_crash_report"),
  };
}

// The isolated candidate is refused through both ways in.
export async function candidate({ call }) {
  return {
    info: await call("desktop_update_info"),
    check: await call("desktop_check_update"),
    pluginCheck: await call("plugin:updater|check"),
  };
}
