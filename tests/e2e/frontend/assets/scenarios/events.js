// Scenarios of the page's events: listen, emit, emit_to and unlisten through the real shell.

// Resolves with what reaches `received` up to and including the marker event.
function until(received, marker) {
  return new Promise((resolve) => {
    const check = () => {
      if (received.some((item) => item.payload === marker)) resolve(received.splice(0));
      else setTimeout(check, 20);
    };
    check();
  });
}

export async function main({ call }) {
  const received = [];
  const handler = window.kivo.transformCallback((event) => received.push(event));
  const listening = await call("plugin:event|listen", { event: "greeting", handler });
  const result = { listening };
  await call("plugin:event|emit", { event: "greeting", payload: { text: "hi </script>\"" } });
  await call("plugin:event|emit", { event: "greeting", payload: "marker-1" });
  result.emitted = await until(received, "marker-1");
  await call("plugin:event|emit_to", { target: "other", event: "greeting", payload: "elsewhere" });
  await call("plugin:event|emit_to", { target: "main", event: "greeting", payload: "marker-2" });
  result.emittedTo = await until(received, "marker-2");
  result.unlistened = await call("plugin:event|unlisten", { event: "greeting", eventId: listening.value });
  const other = window.kivo.transformCallback((event) => received.push(event));
  await call("plugin:event|listen", { event: "after", handler: other });
  await call("plugin:event|emit", { event: "greeting", payload: "gone" });
  await call("plugin:event|emit", { event: "after", payload: "marker-3" });
  result.afterUnlisten = await until(received, "marker-3");
  result.badName = await call("plugin:event|emit", { event: "bad name" });
  return result;
}
