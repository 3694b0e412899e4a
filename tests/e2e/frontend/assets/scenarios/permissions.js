// Scenarios of the command gate and the window shell's own command groups.

// A subframe of the page posting a call past the injected script, with a token it cannot know.
function forgedSubframeCall() {
  return new Promise((resolve) => {
    const frame = document.createElement("iframe");
    const listener = (event) => {
      if (event.source !== frame.contentWindow) return;
      window.removeEventListener("message", listener);
      resolve(event.data);
    };
    window.addEventListener("message", listener);
    frame.src = "/permissions-frame.html";
    document.body.append(frame);
  });
}

export async function main({ call }) {
  const result = {
    version: await call("plugin:app|version"),
    name: await call("plugin:app|name"),
    title: await call("plugin:window|title"),
    innerSize: await call("plugin:window|inner_size"),
    scaleFactor: await call("plugin:window|scale_factor"),
    appData: await call("plugin:path|resolve_directory", { directory: "appData" }),
    stateFile: await call("plugin:window-state|filename"),
    hidden: await call("plugin:window|hide"),
    visibleWhileHidden: await call("plugin:window|is_visible"),
    shown: await call("plugin:window|show"),
    visibleAgain: await call("plugin:window|is_visible"),
    mail: await call("plugin:opener|open_url", { url: "mailto:someone@example.com" }),
    file: await call("plugin:opener|open_url", { url: "file:///etc/passwd" }),
    close: await call("plugin:window|close"),
    openPath: await call("plugin:opener|open_path", { path: "/etc/passwd" }),
    corePrefix: await call("plugin:core:app|version"),
    missing: await call("plugin:app|no_such_command"),
    subframe: await forgedSubframeCall(),
    remoteWindow: await call("plugin:webview|create_webview_window", { label: "far", url: "https://example.com/" }),
  };
  // A granted key with a lone surrogate or a NUL after it is another name, refused as sent.
  result.oddNames = [];
  for (const name of ["plugin:app|version\uD800\uD800x", "plugin:app|version\u0000x", "plugin:app|version\uDBFF"]) {
    const answer = await call(name);
    result.oddNames.push({
      ok: answer.ok,
      whole: answer.error === `Command ${name} not allowed by ACL`,
      error: JSON.stringify(answer.error),
    });
  }
  result.windowsAfterRemote = await call("plugin:window|get_all_windows");
  result.second = await call("plugin:webview|create_webview_window", { label: "second", url: "index.html" });
  return result;
}

// The page of the window that main created: the program's own commands, no group command.
export async function second({ call }) {
  return {
    href: window.location.href,
    version: await call("plugin:app|version"),
    home: await call("get_home"),
  };
}
