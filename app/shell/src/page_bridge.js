// Injected into the page before its own scripts: the page's way to the
// native side. Every call is one message headed by its id; the native side
// answers it once through __settle with {"ok": true, "value": ...} or
// {"ok": false, "error": "..."}. Ids are unique across page loads, so an
// answer meant for a page that is gone can never settle a call of this one.
(() => {
  "use strict";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.lexiconhaven;
  if (!handler || window.__LEXICONHAVEN__) return;

  const pageId = Date.now().toString(36) + "-" + Math.random().toString(36).slice(2);
  const pending = new Map();  // id -> { resolve, reject }
  let nextCall = 1;

  const send = (message) =>
    new Promise((resolve, reject) => {
      const id = pageId + "-" + nextCall++;
      pending.set(id, { resolve, reject });
      try {
        // The id goes ahead of the JSON: the shell answers it even when it
        // cannot read the rest.
        handler.postMessage(id + "\n" + JSON.stringify(message));
      } catch (error) {
        pending.delete(id);
        reject(error && error.message !== undefined ? String(error.message) : String(error));
      }
    });

  const call = (module, op, args) => send({ kind: "api", module, op, args: args === undefined ? {} : args });
  const invoke = (name, args) => send({ kind: "invoke", name, args: args === undefined ? {} : args });

  const toBase64 = (bytes) => {
    let binary = "";
    for (let i = 0; i < bytes.length; i += 0x8000)
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(binary);
  };
  const fromBase64 = (text) => {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  };
  const asBytes = (contents) => {
    if (contents instanceof Uint8Array) return contents;
    if (contents instanceof ArrayBuffer) return new Uint8Array(contents);
    if (ArrayBuffer.isView(contents)) return new Uint8Array(contents.buffer, contents.byteOffset, contents.byteLength);
    if (Array.isArray(contents)) return Uint8Array.from(contents);
    return null;
  };
  const dirOf = (options) => (options && options.dir !== undefined ? { dir: options.dir } : {});

  // Any operation not written out below still goes to the native side, which
  // refuses it (not in the allowlist, or module not enabled).
  const module = (name, known) =>
    new Proxy(Object.freeze(known), {
      get(target, key) {
        if (typeof key !== "string" || key === "then") return target[key];
        if (key in target) return target[key];
        return (...args) => call(name, key, { args });
      },
    });

  const writeFile = (pathOrFile, contentsOrOptions, maybeOptions) => {
    let path = pathOrFile, contents = contentsOrOptions, options = maybeOptions;
    if (pathOrFile !== null && typeof pathOrFile === "object") {
      path = pathOrFile.path;
      contents = pathOrFile.contents;
      options = contentsOrOptions;
    }
    const bytes = asBytes(contents);
    const body = bytes ? { base64: toBase64(bytes) } : { text: contents === undefined ? "" : String(contents) };
    return call("fs", "writeFile", { path, ...body, ...dirOf(options) });
  };

  const listeners = new Map();  // id -> { event, handler, once }
  let nextListener = 1;
  const listen = (event, handler, once) =>
    call("event", "listen", { event }).then(() => {
      const id = nextListener++;
      listeners.set(id, { event, handler, once });
      return () => { listeners.delete(id); };
    });

  const api = {
    invoke,
    call,
    clipboard: module("clipboard", {
      readText: () => call("clipboard", "readText"),
      writeText: (text) => call("clipboard", "writeText", { text }),
    }),
    dialog: module("dialog", {
      open: (options) => call("dialog", "open", options || {}),
      save: (options) => call("dialog", "save", options || {}),
      message: (message, options) => call("dialog", "message", { message, options }),
      ask: (message, options) => call("dialog", "ask", { message, options }),
      confirm: (message, options) => call("dialog", "confirm", { message, options }),
    }),
    fs: module("fs", {
      BaseDirectory: Object.freeze({ Download: "Download" }),
      readBinaryFile: (path, options) =>
        call("fs", "readBinaryFile", { path, ...dirOf(options) }).then(fromBase64),
      readTextFile: (path, options) => call("fs", "readTextFile", { path, ...dirOf(options) }),
      writeFile,
      writeTextFile: writeFile,
    }),
    app: module("app", {
      getName: () => call("app", "getName"),
      getVersion: () => call("app", "getVersion"),
      getShellVersion: () => call("app", "getShellVersion"),
    }),
    event: module("event", {
      listen: (event, handler) => listen(event, handler, false),
      once: (event, handler) => listen(event, handler, true),
      unlisten: (event, id) =>
        call("event", "unlisten", { event, id }).then(() => {
          const entry = listeners.get(id);
          if (entry && entry.event === event) listeners.delete(id);
          return null;
        }),
      emit: (event, payload) => call("event", "emit", { event, payload: payload === undefined ? null : payload }),
    }),
    notification: module("notification", {
      isPermissionGranted: () => call("notification", "isPermissionGranted"),
      requestPermission: () => call("notification", "requestPermission"),
      sendNotification: (options) => call("notification", "sendNotification", { options }),
    }),
    window: module("window", {}),
    shell: module("shell", {}),
    http: module("http", {}),
    process: module("process", {}),
    os: module("os", {}),
    path: module("path", {}),
    globalShortcut: module("globalShortcut", {}),
    cli: module("cli", {}),
  };

  // Called by the native side with the answer to one call.
  Object.defineProperty(api, "__settle", {
    value: (id, answer, what) => {
      const call = pending.get(id);
      if (!call) {
        console.warn(`[Lexiconhaven] dropped the answer to ${what}: the page that asked for it has been left`);
        return;
      }
      pending.delete(id);
      if (answer.ok) call.resolve(answer.value === undefined ? null : answer.value);
      else call.reject(answer.error);
    },
  });

  // Called by the native side to deliver an emitted event.
  Object.defineProperty(api, "__dispatch", {
    value: (message) => {
      for (const [id, entry] of [...listeners]) {
        if (entry.event !== message.event) continue;
        if (entry.once) listeners.delete(id);
        try {
          entry.handler({ event: message.event, windowLabel: message.windowLabel, payload: message.payload, id });
        } catch (error) {
          console.error(error);
        }
      }
    },
  });

  Object.defineProperty(window, "__LEXICONHAVEN__", { value: Object.freeze(api), enumerable: true });
})();
