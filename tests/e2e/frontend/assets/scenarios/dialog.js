// Scenarios of the page's native dialogs. The test answers them as a user would, in the order
// they open here.

export async function main({ call }) {
  // Return presses the default button, the first.
  const confirmed = await call("plugin:dialog|message", {
    message: "Delete the draft?", title: "Delete", kind: "warning", buttons: "OkCancel",
  });
  // Escape closes the dialog: the answer is the button that cancels.
  const declined = await call("plugin:dialog|message", {
    message: "Keep going?", title: "Continue", buttons: ["Go on", "Stop"],
  });
  const opened = await call("plugin:dialog|open", {
    title: "Open notes", multiple: true, filters: [{ name: "Notes", extensions: ["md", "txt"] }],
  });
  const saved = await call("plugin:dialog|save", { title: "Save notes", defaultPath: "Notes.md" });
  const cancelled = await call("plugin:dialog|open", { title: "Open nothing" });
  // No dialog for this one.
  const refused = await call("plugin:dialog|message", { message: "m", kind: "loud" });
  return { confirmed, declined, opened, saved, cancelled, refused };
}

// Two dialogs left open; the test ends the app under them.
export async function left_open({ call }) {
  call("plugin:dialog|message", { message: "Still here?", title: "Waiting" });
  call("plugin:dialog|save", { title: "Save later" });
  return { asked: true };
}
