// Scenarios of the page's notifications: shown by the desktop's notification server, listed
// while they stand and closed from the page; menu and tray answer that they are not offered.

export async function main({ call }) {
  const result = {};
  result.granted = await call("plugin:notification|is_permission_granted", {});
  result.notified = await call("plugin:notification|notify", { title: "Kivo", body: "Hello from the page" });
  result.active = await call("plugin:notification|get_active", {});
  result.removed = await call("plugin:notification|remove_active", {
    notifications: [{ id: result.notified.value }],
  });
  result.after = await call("plugin:notification|get_active", {});
  result.tray = await call("plugin:tray|new", {});
  result.menu = await call("plugin:menu|new", {});
  return result;
}
