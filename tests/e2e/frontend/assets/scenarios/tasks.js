// The latency of cheap task commands, idle and while slow task commands wait.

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

async function attachTime(call) {
  const start = performance.now();
  const answer = await call("workspace_connection", { clientLocale: null });
  if (!answer.ok) throw new Error(answer.error);
  return performance.now() - start;
}

// The cheap task (a reveal of an unknown id) and an attach to the running engine, idle and while
// 8 opens wait on a HEAD answer of 6 s and 40 probes on a login shell of 5 s (cut at 2 s).
export async function latency({ call }) {
  const first = await call("workspace_connection", { clientLocale: null });
  if (!first.ok) return { error: first.error };
  const idle = [];
  const idleAttach = [];
  for (let b = 0; b < 30; b++) {
    idle.push(await batchMean(call));
    idleAttach.push(await attachTime(call));
  }

  let answered = 0;
  const load = [];
  for (let i = 0; i < 8; i++)
    load.push(call("workspace_file_open", { id: "0".repeat(62) + "e1" }).then(() => answered++));
  for (let i = 0; i < 40; i++) load.push(call("inspect_terminal_kivo").then(() => answered++));
  const fired = performance.now();
  // Time for every one of them to reach its wait: 40 login shells take a while to start on two
  // busy processors.
  await new Promise((resolve) => setTimeout(resolve, 800));
  // Samples only while every slow call still waits (the probes' shells are cut at 2 s).
  const loaded = [];
  const loadedAttach = [];
  while (loaded.length < 30 && performance.now() - fired < 1850 && answered === 0) {
    loaded.push(await batchMean(call));
    loadedAttach.push(await attachTime(call));
  }
  const inFlight = answered === 0;
  const reveal = await call("workspace_media_reveal", { id: "unknown" });
  await Promise.all(load);
  return {
    idle: median(idle),
    loaded: loaded.length ? median(loaded) : null,
    idleAttach: median(idleAttach),
    loadedAttach: loadedAttach.length ? median(loadedAttach) : null,
    samples: loaded.length,
    inFlight,
    revealError: reveal.error ?? null,
  };
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// One call, its answer and how long it took; `pending` tells whether the load was still unanswered.
async function timed(call, name, args, pending) {
  const start = performance.now();
  const answer = await call(name, args);
  return { ms: performance.now() - start, answer, whileLoaded: pending() };
}

// Three cheap calls, each made 300 ms after a load of slow ones: a bad locale behind an engine
// that takes 5 s to confirm, a reveal while 8 opens wait on a HEAD answer of 6 s, and an attach
// while 12 probes wait on a login shell of 5 s.
export async function waits({ call }) {
  let started = false;
  const starting = call("workspace_connection", { clientLocale: null }).then((answer) => ((started = true), answer));
  await pause(300);
  const badLocale = await timed(call, "workspace_connection", { clientLocale: "EN" }, () => !started);
  const connection = await starting;
  if (!connection.ok) return { connection };

  let opensAnswered = 0;
  const opens = [];
  for (let i = 0; i < 8; i++)
    opens.push(call("workspace_file_open", { id: "0".repeat(62) + "e1" }).then((a) => (opensAnswered++, a)));
  await pause(300);
  const reveal = await timed(call, "workspace_media_reveal", { id: "unknown" }, () => opensAnswered === 0);
  const opened = await Promise.all(opens);

  let probesAnswered = 0;
  const probes = [];
  for (let i = 0; i < 12; i++) probes.push(call("inspect_terminal_kivo").then((a) => (probesAnswered++, a)));
  await pause(300);
  const attach = await timed(call, "workspace_connection", { clientLocale: null }, () => probesAnswered === 0);
  const probed = await Promise.all(probes);
  return {
    connection: { ok: true },
    badLocale,
    reveal,
    attach: { ms: attach.ms, ok: attach.answer.ok, whileLoaded: attach.whileLoaded },
    opened: opened.map((a) => a.ok),
    probed: probed.map((a) => a.ok),
  };
}

// Rounds of many probes at once beside attaches and command-line inspections: every call answered,
// and the program alive to the end.
export async function storm({ call }) {
  const first = await call("workspace_connection", { clientLocale: null });
  if (!first.ok) return { connection: first };
  const tally = { probes: 0, probesOk: 0, attaches: 0, attachesOk: 0, inspections: 0, inspectionsOk: 0 };
  const count = (kind) => (answer) => {
    tally[kind]++;
    if (answer.ok) tally[kind + "Ok"]++;
  };
  const errors = new Set();
  for (let round = 0; round < 20; round++) {
    const calls = [];
    for (let i = 0; i < 20; i++) calls.push(call("inspect_terminal_kivo").then(count("probes")));
    for (let i = 0; i < 2; i++) {
      calls.push(call("workspace_connection", { clientLocale: null }).then(count("attaches")));
      calls.push(
        call("inspect_command_line_kivo").then((answer) => {
          if (!answer.ok) errors.add(answer.error);
          count("inspections")(answer);
        }),
      );
    }
    await Promise.all(calls);
  }
  return { connection: { ok: true }, ...tally, errors: [...errors] };
}
