import "@testing-library/jest-dom/vitest";
import { cleanup, configure } from "@testing-library/react";
import { afterEach, beforeEach, vi } from "vitest";
import type { PageApi } from "../src/native";

// findBy* and waitFor wait for what they look for; on a loaded machine a
// render can take longer than their default second.
configure({ asyncUtilTimeout: 60_000 });

// jsdom lacks what Radix's select needs for pointer handling and scrolling.
Element.prototype.hasPointerCapture ??= () => false;
Element.prototype.setPointerCapture ??= () => {};
Element.prototype.releasePointerCapture ??= () => {};
Element.prototype.scrollIntoView ??= () => {};
// jsdom has no scrolling of its own (the entity table's row windowing asks for it).
window.scrollTo = () => {};
// Headless UI's transitions ask for running animations.
Element.prototype.getAnimations ??= () => [];
window.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
};
// jsdom has no editing commands; the copy button's path is tested through this spy.
document.execCommand ??= () => false;

// A stand-in for the window shell's page API with the same shape; each test sets its answers.
export function makeShell() {
  return {
    invoke: vi.fn(),
    clipboard: { readText: vi.fn() },
    dialog: { open: vi.fn(), save: vi.fn() },
    fs: { BaseDirectory: { Download: "Download" }, readTextFile: vi.fn(), writeFile: vi.fn() },
  } satisfies PageApi;
}

export type Shell = ReturnType<typeof makeShell>;

beforeEach(() => {
  window.__LEXICONHAVEN__ = makeShell();
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  delete window.__LEXICONHAVEN__;
});

export function shell(): Shell {
  return window.__LEXICONHAVEN__ as Shell;
}
