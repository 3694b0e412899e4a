// Injected at document start into the top frame of every window: the page's way to call the
// shell's commands, `window.kivo.invoke(command, args = {})`, and the guard that keeps clicked
// links from leading the window away from its own pages. The shell fills in the two @...@ values.
(() => {
  "use strict";

  const token = "@KIVO_CALL_TOKEN@";
  const localSchemes = @KIVO_LOCAL_SCHEMES@;

  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.kivo;
  if (!channel) return;
  // Bound now, before any script of the page can replace it.
  const post = channel.postMessage.bind(channel);

  function errorText(error) {
    if (error && typeof error.message === "string") return error.message;
    return String(error);
  }

  // The shell sends an error text that must arrive whole (a NUL, a lone surrogate) as a JSON
  // string literal; such a text, and only such, starts with a quote.
  function shellErrorText(error) {
    const text = errorText(error);
    if (!text.startsWith('"')) return text;
    try {
      return JSON.parse(text);
    } catch {
      return text;
    }
  }

  function isByteBuffer(value) {
    return value instanceof ArrayBuffer || Object.prototype.toString.call(value) === "[object ArrayBuffer]";
  }

  function isByteArray(value) {
    return value instanceof Uint8Array || Object.prototype.toString.call(value) === "[object Uint8Array]";
  }

  function toBase64(bytes) {
    if (typeof bytes.toBase64 === "function") return bytes.toBase64();
    let binary = "";
    const chunk = 0x8000;
    for (let at = 0; at < bytes.length; at += chunk) {
      binary += String.fromCharCode.apply(null, bytes.subarray(at, at + chunk));
    }
    return btoa(binary);
  }

  // One text of lines: "call", the token, the name as a JSON string literal (which keeps every code
  // unit of it, lone surrogates too) and the arguments, "j" and their JSON or "b" and base64 bytes.
  function message(name, args) {
    const command = JSON.stringify(name);
    if (isByteBuffer(args)) args = new Uint8Array(args);
    if (isByteArray(args)) return `call\n${token}\n${command}\nb${toBase64(args)}`;
    const json = JSON.stringify(args);
    if (json === undefined) throw new TypeError("the call arguments cannot be sent as JSON");
    return `call\n${token}\n${command}\nj${json}`;
  }

  function invoke(command, args = {}) {
    return new Promise((resolve, reject) => {
      let request;
      try {
        request = message(String(command), args);
      } catch (error) {
        reject(errorText(error));
        return;
      }
      post(request).then(
        (answer) => {
          // A reply let go unanswered (the run ended under the call) brings nothing: the call
          // stays open, as no answer can be given.
          if (answer === undefined) return;
          try {
            resolve(JSON.parse(answer));
          } catch (error) {
            reject(errorText(error));
          }
        },
        (error) => reject(shellErrorText(error)),
      );
    });
  }

  // The page's event callbacks stay here; the shell knows them only by number.
  const callbacks = new Map();
  let nextCallback = 1;
  function transformCallback(callback) {
    if (typeof callback !== "function") throw new TypeError("a callback must be a function");
    const id = nextCallback++;
    callbacks.set(id, callback);
    return id;
  }
  function unregisterCallback(id) {
    callbacks.delete(id);
  }
  // A page event reaches its listener as the shell event "event": {event, id, handler, payload}.
  window.addEventListener("kivo:shell-event", (shellEvent) => {
    const detail = shellEvent.detail;
    if (!detail || detail.name !== "event" || !detail.payload) return;
    const callback = callbacks.get(detail.payload.handler);
    if (callback) callback({ event: detail.payload.event, id: detail.payload.id, payload: detail.payload.payload });
  });

  const kivo = window.kivo && typeof window.kivo === "object" ? window.kivo : {};
  Object.defineProperty(kivo, "invoke", { value: invoke, enumerable: true });
  Object.defineProperty(kivo, "transformCallback", { value: transformCallback, enumerable: true });
  Object.defineProperty(kivo, "unregisterCallback", { value: unregisterCallback, enumerable: true });
  if (window.kivo !== kivo) Object.defineProperty(window, "kivo", { value: kivo, enumerable: true });

  function isLocal(url) {
    return (
      localSchemes.includes(url.protocol) &&
      url.hostname === "localhost" &&
      url.port === "" &&
      url.username === "" &&
      url.password === ""
    );
  }

  // A link of this page that would lead the top frame elsewhere is handed to the shell instead.
  // It runs last (bubbling, on the window), so a page that handles the click itself keeps it.
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0) return;
    if (event.ctrlKey || event.shiftKey || event.altKey || event.metaKey) return;
    const isLink = (node) =>
      node instanceof Element && (node.localName === "a" || node.localName === "area") && node.hasAttribute("href");
    const link = event.composedPath().find(isLink);
    if (!link || link.hasAttribute("download")) return;
    const target = (link.getAttribute("target") || "").toLowerCase();
    // New windows and named frames are the engine's to decide; the shell sees those too.
    if (target !== "" && target !== "_self" && target !== "_top" && target !== "_parent") return;
    let url;
    try {
      url = new URL(link.getAttribute("href"), document.baseURI);
    } catch {
      return;
    }
    if (url.protocol === "javascript:" || isLocal(url)) return;
    event.preventDefault();
    post(`navigate\n${token}\n${url.href}`).catch(() => {});
  });
})();
