// Run by the shell in the top frame of one of the app's own pages to deliver a shell event:
// `name` (text) and `payload` (JSON text) arrive as arguments, never spliced into script text.
// Pages listen with window.addEventListener("kivo:shell-event", (event) => event.detail).
window.dispatchEvent(new CustomEvent("kivo:shell-event", { detail: { name, payload: JSON.parse(payload) } }));
