// The page's side of bench/page_media.sh: kivo-media against a plain loopback server for the same
// bytes, the command round trip while media loads, and ten items at once while the bench watches
// the program's memory.

const item = (n) => `kivo-media://localhost/${"d".repeat(62)}${n.toString(16).padStart(2, "0")}`;

async function load(url) {
  const answer = await fetch(url, { cache: "no-store" });
  const bytes = await answer.arrayBuffer();
  if (answer.status !== 200) throw new Error(`${url} answered ${answer.status}`);
  return bytes.byteLength;
}

async function timed(work) {
  const start = performance.now();
  await work();
  return performance.now() - start;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Each call timed alone (for the worst) and in batches of ten (the page's clock is coarse).
async function roundTrips(batches) {
  const means = [];
  let worst = 0;
  for (let b = 0; b < batches; b++) {
    const start = performance.now();
    for (let i = 0; i < 10; i++) {
      const one = performance.now();
      await window.kivo.invoke("get_home");
      worst = Math.max(worst, performance.now() - one);
    }
    means.push((performance.now() - start) / 10);
  }
  return { median: median(means), worst };
}

export async function main({ call, server }) {
  const connection = await call("workspace_connection", { clientLocale: null });
  if (!connection.ok) return { connection };
  const loopback = await (await fetch(`${server}/scenario`)).text();
  const size = await load(item(0));
  if (size !== (await load(loopback))) return { error: "the two sources differ in size" };

  // Interleaved, so that drift of the machine touches both alike.
  const runs = Number(await (await fetch(`${server}/scenario`)).text());
  const media = [];
  const direct = [];
  for (let i = 0; i < runs; i++) {
    media.push(await timed(() => load(item(0))));
    direct.push(await timed(() => load(loopback)));
  }

  const idle = await roundTrips(20);
  // The same calls while three items load, through kivo-media and, for reference, from the plain server.
  const underLoad = async (source) => {
    let loading = true;
    const loaders = [1, 2, 3].map(async (n) => {
      while (loading) await load(source(n));
    });
    // Let the three get going before the calls are timed.
    await new Promise((resolve) => setTimeout(resolve, 100));
    const figures = await roundTrips(20);
    loading = false;
    await Promise.all(loaders);
    return figures;
  };
  const loaded = await underLoad(item);
  const loadedPlain = await underLoad(() => loopback);

  // The bench takes the program's memory before the ten start (it answers this question then).
  await fetch(`${server}/scenario`);
  const ten = await timed(() => Promise.all([...Array(10).keys()].map((n) => load(item(n)))));
  await fetch(`${server}/report`, { method: "POST", body: JSON.stringify({ phase: "ten done" }) });

  const many = await manyAtOnce(80);
  return { size, runs, media: median(media), direct: median(direct), idle, loaded, loadedPlain, ten, many };
}

// A cheap digest of a body, to tell a whole and exact one from any other.
function digest(buffer) {
  const words = new Uint32Array(buffer, 0, buffer.byteLength >> 2);
  let sum = buffer.byteLength;
  for (let i = 0; i < words.length; i++) sum = (Math.imul(sum, 31) + words[i]) >>> 0;
  return sum;
}

// `count` items at once while the page calls get_home every 20 ms: how many arrive whole.
async function manyAtOnce(count) {
  const expected = digest(await (await fetch(item(0), { cache: "no-store" })).arrayBuffer());
  let loading = true;
  let calls = 0;
  const calling = (async () => {
    while (loading) {
      await window.kivo.invoke("get_home");
      calls++;
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  })();
  const start = performance.now();
  const outcomes = await Promise.all(
    [...Array(count).keys()].map(async (n) => {
      try {
        const answer = await fetch(item(n % 10), { cache: "no-store" });
        const bytes = await answer.arrayBuffer();
        return answer.status === 200 && digest(bytes) === expected ? "whole" : `status ${answer.status}`;
      } catch (error) {
        return String(error);
      }
    }),
  );
  const ms = performance.now() - start;
  loading = false;
  await calling;
  const failures = outcomes.filter((outcome) => outcome !== "whole");
  return { count, whole: count - failures.length, ms, calls, failures: [...new Set(failures)] };
}
