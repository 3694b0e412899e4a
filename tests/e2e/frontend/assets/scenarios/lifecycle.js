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
