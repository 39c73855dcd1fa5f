import { vi } from "vitest";
import { shell } from "./setup";

export type Answer = (args: Record<string, unknown>) => unknown;

// Answers the commands like the native side: each by name, anything unknown rejected.
export function answer(commands: Record<string, Answer>) {
  shell().invoke.mockImplementation(async (name: string, args: Record<string, unknown> = {}) => {
    const command = commands[name];
    if (!command) throw `command ${name} not found`;
    return command(args);
  });
}

export function callsOf(name: string) {
  return shell().invoke.mock.calls.filter(([n]) => n === name).map(([, args]) => args);
}

// What the copy buttons put on the clipboard through the web view's copy command.
export function captureCopies(): string[] {
  const copied: string[] = [];
  vi.spyOn(document, "execCommand").mockImplementation((command) => {
    const event = new Event("copy", { bubbles: true, cancelable: true });
    Object.defineProperty(event, "clipboardData", {
      value: { setData: (type: string, data: string) => type === "text/plain" && copied.push(data) },
    });
    document.dispatchEvent(event);
    return command === "copy";
  });
  return copied;
}

// The next save dialog answers `path`; returns what the page writes.
export function saveTo(path: string | null) {
  shell().dialog.save.mockResolvedValue(path);
  shell().fs.writeFile.mockResolvedValue(undefined);
  return shell().fs.writeFile;
}
