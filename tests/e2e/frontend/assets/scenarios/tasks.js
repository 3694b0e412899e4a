// The latency of a cheap task command, idle and while slow task commands wait.

// The page's clock is coarse (about a millisecond): each sample is the mean of a batch of calls.
const perBatch = 10;

async function batchMean(call) {
  const start = performance.now();
  for (let i = 0; i < perBatch; i++) await call("workspace_media_reveal", { id: "unknown" });
  return (performance.now() - start) / perBatch;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

export async function latency({ call }) {
  const idle = [];
  for (let b = 0; b < 30; b++) idle.push(await batchMean(call));

  // 8 terminal probes on a login shell that takes 2 s, 4 engine starts that confirm after 5 s.
  let probesAnswered = 0;
  let connectionsAnswered = 0;
  const load = [];
  for (let i = 0; i < 8; i++) load.push(call("inspect_terminal_kivo").then(() => probesAnswered++));
  for (let i = 0; i < 4; i++)
    load.push(call("workspace_connection", { clientLocale: null }).then(() => connectionsAnswered++));
  const fired = performance.now();
  // Time for every one of them to reach its wait.
  await new Promise((resolve) => setTimeout(resolve, 300));
  // Samples only while every probe still waits on its shell (its 2 s have not passed).
  const loaded = [];
  while (loaded.length < 30 && performance.now() - fired < 1500 && probesAnswered === 0)
    loaded.push(await batchMean(call));
  const inFlight = probesAnswered === 0 && connectionsAnswered === 0;
  const reveal = await call("workspace_media_reveal", { id: "unknown" });
  await Promise.all(load);
  return {
    idle: median(idle),
    loaded: loaded.length ? median(loaded) : null,
    samples: loaded.length,
    inFlight,
    revealError: reveal.error ?? null,
  };
}
