// Scenarios of the legacy engine commands, against the fake engine beside the program.

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Asks again until the answer satisfies the condition or ten seconds have passed.
async function until(ask, satisfied) {
  const deadline = Date.now() + 10000;
  let answer = await ask();
  while (!satisfied(answer) && Date.now() < deadline) {
    await pause(20);
    answer = await ask();
  }
  return answer;
}

export async function lifecycle({ call }) {
  const started = await call("start_serve");
  if (!started.ok) return { started };
  const pid = started.value;
  const discovery = await until(() => call("read_discovery"), (answer) => answer.ok && answer.value !== null);
  const serveLog = await until(() => call("read_serve_log"), (answer) => answer.ok && answer.value.split("\n").length >= 4);
  const mismatch = await call("terminate_legacy_serve", { expectedPid: pid + 1 });
  const terminated = await call("terminate_legacy_serve", { expectedPid: pid });
  const after = await call("read_discovery");
  const missingArgument = await call("terminate_legacy_serve", {});
  return { started, discovery, serveLog, mismatch, terminated, after, missingArgument };
}
