// Scenarios of media elements reading workspace media through the shell.

const large = "kivo-media://localhost/00000000000000000000000000000000000000000000000000000000000000c3";

// Resolves with the first event of `names` on `target`, or with "timeout".
function next(target, names, ms) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => done("timeout"), ms);
    const handlers = names.map((name) => [name, () => done(name)]);
    function done(what) {
      clearTimeout(timer);
      for (const [name, handler] of handlers) target.removeEventListener(name, handler);
      resolve(what);
    }
    for (const [name, handler] of handlers) target.addEventListener(name, handler);
  });
}

// Waits until the element's time has passed `mark`; answers false on an error or at the deadline.
async function playsPast(video, mark, ms) {
  const end = Date.now() + ms;
  while (video.currentTime <= mark) {
    if (video.error || Date.now() > end) return false;
    await next(video, ["timeupdate", "error"], Math.max(1, end - Date.now()));
  }
  return true;
}

// A video far over the proxy's per-request cap plays from the start, seeks to its middle and
// plays on there.
export async function large_video({ call, server }) {
  const connection = await call("workspace_connection", { clientLocale: null });
  if (!connection.ok) return { connection };
  // The test measures the shell's memory from here on.
  await fetch(`${server}/report`, { method: "POST", body: JSON.stringify({ phase: "connected" }) });

  const video = document.createElement("video");
  video.muted = true;
  document.body.append(video);
  video.src = large;
  video.play().catch(() => {});
  const fromStart = await playsPast(video, 1, 60000);
  const duration = video.duration;
  const middle = Number.isFinite(duration) ? duration / 2 : 0;
  let seeked = "not tried";
  let playsOn = false;
  let seekedAt = null;
  if (fromStart && middle > 0) {
    const seeking = next(video, ["seeked", "error"], 60000);
    video.currentTime = middle;
    seeked = await seeking;
    seekedAt = video.currentTime;
    playsOn = seeked === "seeked" && (await playsPast(video, middle + 1, 60000));
  }
  return {
    fromStart,
    duration,
    middle,
    seeked,
    seekedAt,
    playsOn,
    currentTime: video.currentTime,
    error: video.error && video.error.code,
    // What the page reads back, and where the player really reads from.
    src: video.src,
    currentSrc: video.currentSrc,
  };
}

// A load the page aborts while the engine sends nothing more (the test's item stalls after half its
// bytes): the shell is to let the engine connection go at once.
export async function aborted_load({ call }) {
  const connection = await call("workspace_connection", { clientLocale: null });
  if (!connection.ok) return { connection };
  const abort = new AbortController();
  const answer = await fetch(`kivo-media://localhost/${"f".repeat(64)}`, { signal: abort.signal });
  const reader = answer.body.getReader();
  const first = await reader.read();
  await new Promise((resolve) => setTimeout(resolve, 512));
  abort.abort();
  const after = await reader.read().then(
    () => "read on",
    (error) => error.name,
  );
  return { status: answer.status, first: first.value ? first.value.length : 0, after };
}
