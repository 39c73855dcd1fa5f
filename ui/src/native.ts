// The one place that touches the window shell's page API (window.__LEXICONHAVEN__).
// Everything else in the page goes through these functions, so tests replace the shell object.

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  recursive?: boolean;
  filters?: DialogFilter[];
  defaultPath?: string;
  title?: string;
}

export interface SaveDialogOptions {
  defaultPath?: string;
  filters?: DialogFilter[];
  title?: string;
}

export interface PageApi {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  clipboard: { readText(): Promise<string | null> };
  dialog: {
    open(options?: OpenDialogOptions): Promise<string | string[] | null>;
    save(options?: SaveDialogOptions): Promise<string | null>;
  };
  fs: {
    BaseDirectory: { Download: string };
    readTextFile(path: string, options?: { dir?: string }): Promise<string>;
    writeFile(path: string, contents: string | Uint8Array, options?: { dir?: string }): Promise<void>;
  };
}

declare global {
  interface Window {
    __LEXICONHAVEN__?: PageApi;
  }
}

function shell(): PageApi {
  const api = window.__LEXICONHAVEN__;
  if (!api) {
    throw new Error("the window shell's page API is not available");
  }
  return api;
}

export function invoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return shell().invoke(name, args) as Promise<T>;
}

export function readClipboardText(): Promise<string | null> {
  return shell().clipboard.readText();
}

export function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return shell().dialog.open(options);
}

export function saveDialog(options: SaveDialogOptions): Promise<string | null> {
  return shell().dialog.save(options);
}

export function readTextFile(path: string): Promise<string> {
  return shell().fs.readTextFile(path);
}

// The base folder only matters for a relative path; the dialogs hand back absolute ones.
export function writeTextFile(path: string, contents: string): Promise<void> {
  const { fs } = shell();
  return fs.writeFile(path, contents, { dir: fs.BaseDirectory.Download });
}
