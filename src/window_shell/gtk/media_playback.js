// Injected at document start into the top frame: WebKitGTK's media player reads only http(s),
// blob and data URLs, so a video, audio or source element given a URL of one of the shell's own
// schemes reads it through the shell's loopback bridge instead, which hands each request, Range
// and all, to that scheme's handler. The page still reads back its own URL. The shell fills in
// the @...@ values.
(() => {
  "use strict";

  const schemes = @KIVO_MEDIA_SCHEMES@;
  const token = "@KIVO_CALL_TOKEN@";
  const bridgeChannel = window.webkit.messageHandlers.kivoMediaBridge;
  const mediaSrc = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, "src");
  const sourceSrc = Object.getOwnPropertyDescriptor(HTMLSourceElement.prototype, "src");
  const setAttribute = Element.prototype.setAttribute;
  const getAttribute = Element.prototype.getAttribute;
  const play = HTMLMediaElement.prototype.play;
  // element -> { url: what the page asked for, object: the bridge URL standing in for it }
  const standIns = new WeakMap();
  // media element -> the promise of its stand-in still being fetched
  const pending = new WeakMap();

  function ownSchemeUrl(value) {
    try {
      const url = new URL(String(value), document.baseURI);
      return schemes.includes(url.protocol) ? url.href : null;
    } catch {
      return null;
    }
  }

  function descriptorFor(element) {
    return element instanceof HTMLSourceElement ? sourceSrc : mediaSrc;
  }

  function release(element) {
    standIns.delete(element);
  }

  // The bridge's address for this page ("http://127.0.0.1:<port>/<capability>/"), asked once.
  let bridge = null;
  function bridgeAddress() {
    if (!bridge) bridge = bridgeChannel.postMessage(token);
    return bridge;
  }

  // "kivo-media://localhost/<id>" becomes "<bridge>kivo-media/localhost/<id>".
  function bridgeUrl(base, url) {
    const parsed = new URL(url);
    const scheme = parsed.protocol.slice(0, -1);
    return base + scheme + "/" + url.slice(parsed.protocol.length).replace(/^\/\//, "");
  }

  function mediaOf(element) {
    return element instanceof HTMLSourceElement ? element.parentElement : element;
  }

  function standIn(element, url) {
    const media = mediaOf(element);
    const done = fetchStandIn(element, url);
    if (media instanceof HTMLMediaElement) {
      pending.set(media, done);
      done.finally(() => {
        if (pending.get(media) === done) pending.delete(media);
      });
    }
  }

  async function fetchStandIn(element, url) {
    release(element);
    const entry = { url, object: null };
    standIns.set(element, entry);
    let object;
    try {
      object = bridgeUrl(await bridgeAddress(), url);
    } catch {
      // Without the bridge the element gets the page's URL and fails as it would.
      if (standIns.get(element) === entry) descriptorFor(element).set.call(element, url);
      return;
    }
    if (standIns.get(element) !== entry) return;
    entry.object = object;
    descriptorFor(element).set.call(element, object);
    const media = mediaOf(element);
    if (element instanceof HTMLSourceElement && media instanceof HTMLMediaElement) media.load();
  }

  function assign(element, value) {
    const url = ownSchemeUrl(value);
    if (url) {
      standIn(element, url);
      return;
    }
    release(element);
    descriptorFor(element).set.call(element, value);
  }

  // Playing waits for the stand-in, so that a play() right after setting the source is kept.
  HTMLMediaElement.prototype.play = function () {
    // Sources that arrived in markup a moment ago are taken before the observer sees them.
    adopt(this);
    const waiting = pending.get(this);
    if (waiting) return waiting.then(() => play.call(this));
    return play.call(this);
  };

  for (const prototype of [HTMLMediaElement.prototype, HTMLSourceElement.prototype]) {
    const original = prototype === HTMLSourceElement.prototype ? sourceSrc : mediaSrc;
    Object.defineProperty(prototype, "src", {
      configurable: true,
      enumerable: true,
      get() {
        const entry = standIns.get(this);
        return entry ? entry.url : original.get.call(this);
      },
      set(value) {
        assign(this, value);
      },
    });
  }

  Element.prototype.setAttribute = function (name, value) {
    if ((this instanceof HTMLMediaElement || this instanceof HTMLSourceElement) && String(name).toLowerCase() === "src" && ownSchemeUrl(value)) {
      assign(this, value);
      return;
    }
    return setAttribute.call(this, name, value);
  };

  // Elements that arrive with the URL in their markup.
  function adopt(node) {
    if (!(node instanceof Element)) return;
    const elements = [node, ...node.querySelectorAll("video[src], audio[src], source[src]")];
    for (const element of elements) {
      if (!(element instanceof HTMLMediaElement || element instanceof HTMLSourceElement)) continue;
      const url = ownSchemeUrl(getAttribute.call(element, "src"));
      const entry = standIns.get(element);
      // Skips what this script itself put there (the stand-in, or the page's URL after a refusal).
      if (url && (!entry || entry.url !== url)) assign(element, url);
    }
  }

  new MutationObserver((records) => {
    for (const record of records) {
      if (record.type === "attributes") adopt(record.target);
      for (const node of record.addedNodes || []) adopt(node);
    }
  }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ["src"] });
})();
