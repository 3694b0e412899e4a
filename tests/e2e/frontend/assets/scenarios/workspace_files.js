// Scenarios of the workspace file and media commands. The test places the items in the fake
// engine and answers the save dialogs as a user would, in the order they open here.

const item = (last) => "0".repeat(62) + last;

export const ids = { notes: item("c1"), clip: item("c2"), unsized: item("d4") };

export async function files({ call }) {
  const connection = await call("workspace_connection", { clientLocale: null });
  if (!connection.ok) return { connection };
  const opened = await call("workspace_file_open", { id: ids.notes });
  const revealed = await call("workspace_media_reveal", { id: ids.clip });
  // The first dialog: the test chooses where the clip goes.
  const downloaded = await call("workspace_media_download", { id: ids.clip });
  // The second: the conversation is saved.
  const exported = await call("workspace_export_conversation", { text: "# Talk\n\nHello ✓\n" });
  // The third: the user cancels.
  const cancelled = await call("workspace_export_conversation", { text: "never written" });
  // No dialog for these.
  const unsized = await call("workspace_media_download", { id: ids.unsized });
  const empty = await call("workspace_export_conversation", { text: "" });
  const unknown = await call("workspace_file_open", { id: "f".repeat(64) });
  const unnamed = await call("workspace_media_reveal", {});
  return { connection: { ok: true }, opened, revealed, downloaded, exported, cancelled, unsized, empty, unknown, unnamed };
}
