// Scenarios of the shell's own commands.

export async function home({ call }) {
  return { home: await call("get_home"), offered: await call("desktop_updater_target") };
}
