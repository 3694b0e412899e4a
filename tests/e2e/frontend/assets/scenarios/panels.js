// Scenarios of the panel commands. The test serves the panel's port as the text of the next
// /scenario request; the panel runs in the home folder and leaves its server's pid there.

export async function start({ call, server }) {
  const port = Number(await (await fetch(`${server}/scenario`)).text());
  const home = (await call("get_home")).value;
  const panel = (pidFile) => ({ command: "board", args: [String(port), pidFile], cwd: home, portHint: port });
  const first = await call("start_panel", panel("board.pid"));
  const second = await call("start_panel", panel("again.pid"));
  const slash = await call("start_panel", { command: "../board", args: [], portHint: port });
  const outside = await call("start_panel", { command: "outside", args: [], portHint: port });
  const noArgs = await call("start_panel", { command: "board" });
  const nothing = await call("start_panel", {});
  const bigPort = await call("start_panel", { command: "board", args: [], portHint: 65536 });
  return { port, first, second, slash, outside, noArgs, nothing, bigPort };
}
