// Scenarios of the command-line tool and the terminal probe.

export async function install({ call }) {
  const before = await call("inspect_command_line_kivo");
  const installed = await call("install_command_line_kivo");
  const after = await call("inspect_command_line_kivo");
  const synchronized = await call("synchronize_command_line_kivo");
  const terminal = await call("inspect_terminal_kivo");
  return { before, installed, after, synchronized, terminal };
}

export async function synchronize({ call }) {
  const before = await call("inspect_command_line_kivo");
  const synchronized = await call("synchronize_command_line_kivo");
  const terminal = await call("inspect_terminal_kivo");
  return { before, synchronized, terminal };
}

// Starts a terminal probe and reports while it still waits on the login shell.
export async function probe_pending({ call }) {
  call("inspect_terminal_kivo").catch(() => {});
  return { started: true };
}
