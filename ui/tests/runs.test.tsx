import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { answer, callsOf, type Answer } from "./commands";
import { PACKS, forwardRow } from "./fixtures";
import { renderAt } from "./render";
import { shell } from "./setup";

type User = ReturnType<typeof renderAt>["user"];

const LANGUAGES = [
  { code: "eng", language: "English" },
  { code: "fra", language: "French" },
];

// What the service says when the hub cannot be reached, as the bridge hands it over.
const MESSAGE = "model file not available: http://127.0.0.1:9/t5-base/resolve/main/config.json";
const REJECTION = `status: Internal (13), message: "${MESSAGE}"`;

function main() {
  return within(screen.getByRole("main"));
}

// Every screen's run, by its own names. `run(user, n)` starts the n-th run (a new text each
// time, since Entity Recognition runs only on a change); `heading` is its result's heading.
interface Case {
  screen: string;
  path: string;
  lists: Record<string, Answer>;
  ready: () => Promise<unknown>;
  command: string;
  success: Answer;
  run: (user: User, n: number) => Promise<void>;
  operation: string;
  busy: string;
  runButtons: string[];
  otherButtons: string[];
  heading: string;
}

async function typeAndClick(user: User, text: string, button: string) {
  await user.clear(screen.getByRole("textbox"));
  await user.type(screen.getByRole("textbox"), text);
  await user.click(screen.getByRole("button", { name: button }));
}

const CASES: Case[] = [
  {
    screen: "Transliterate",
    path: "/transliterate",
    lists: { list_transliterate_languages: () => PACKS },
    ready: () => waitFor(() => expect(callsOf("list_transliterate_languages")).toHaveLength(1)),
    command: "transliterate_service",
    success: ({ texts }) => (texts as string[]).map(forwardRow),
    run: (user, n) => typeAndClick(user, `Moskva ${n}`, "Transliterate"),
    operation: "Transliteration",
    busy: "Transliterating",
    runButtons: ["Transliterate"],
    otherButtons: ["Clear"],
    heading: "Transliterations",
  },
  {
    screen: "Text Extract",
    path: "/text-extract",
    lists: {},
    ready: async () => {},
    command: "text_extract_service",
    success: ({ path }) => ({ pages: [{ number: 0, text: "Page text" }], path }),
    run: async (user, n) => {
      shell().dialog.open.mockResolvedValueOnce([`/docs/file ${n}.pdf`]);
      await user.click(screen.getByRole("button", { name: "Open File" }));
    },
    operation: "Text extraction of /docs/file 1.pdf",
    busy: "Extracting text",
    runButtons: ["Open File"],
    otherButtons: [],
    heading: "Extracted text",
  },
  {
    screen: "Entity Recognition",
    path: "/entity-recognition",
    lists: { list_entity_recognition_languages: () => LANGUAGES },
    ready: () =>
      waitFor(() => expect(screen.getByRole("combobox", { name: "Select From Language" })).toHaveTextContent("English")),
    command: "entity_recognition_service",
    success: () => [{ entity: "Berlin", score: 0.5, tag: "LOC" }],
    run: async (user, n) => {
      shell().clipboard.readText.mockResolvedValueOnce(`Berlin ${n}`);
      await user.click(screen.getByRole("button", { name: "Recognize from Clipboard" }));
    },
    operation: "Entity recognition",
    busy: "Recognizing entities",
    runButtons: ["Recognize from Clipboard", "Recognize from File"],
    otherButtons: [],
    heading: "Recognized Entities",
  },
  {
    screen: "Translation",
    path: "/translation",
    lists: { list_translation_languages: () => LANGUAGES },
    ready: () =>
      waitFor(() => expect(screen.getByRole("combobox", { name: "Select To Language" })).toHaveTextContent("French")),
    command: "translation_service",
    success: () => ({ duration: 1, length: 5, translations: [{ source: "Hello", translation: "Bonjour" }] }),
    run: (user, n) => typeAndClick(user, `Hello ${n}`, "Translate"),
    operation: "Translation",
    busy: "Translating",
    runButtons: ["Translate from Clipboard", "Translate"],
    otherButtons: ["Translate from File"],
    heading: "Translation",
  },
  {
    screen: "Detect Language",
    path: "/detect-language",
    lists: {},
    ready: async () => {},
    command: "detect_language_service",
    success: () => ({ duration: 0, language: "eng", length: 5 }),
    run: (user, n) => typeAndClick(user, `Hello ${n}`, "Detect Language"),
    operation: "Language detection",
    busy: "Detecting the language",
    runButtons: ["Detect from Clipboard", "Detect Language"],
    otherButtons: ["Detect from File"],
    heading: "Detected Language",
  },
  {
    screen: "Summarization",
    path: "/summarization",
    lists: {},
    ready: async () => {},
    command: "summarization_service",
    success: () => ({ duration: 2, length: 9, summary: "A summary." }),
    run: (user, n) => typeAndClick(user, `Long text ${n}`, "Summarize"),
    operation: "Summarization",
    busy: "Summarizing",
    runButtons: ["Summarize from Clipboard", "Summarize"],
    otherButtons: ["Summarize from File"],
    heading: "Summary",
  },
];

function resultHeading(name: string) {
  return main().queryByRole("heading", { name, level: 2 });
}

describe.each(CASES)("$screen screen", (c) => {
  async function setUp(command: Answer) {
    answer({ ...c.lists, [c.command]: command });
    const view = renderAt(c.path);
    await c.ready();
    return view;
  }

  it("a rejected run shows one failure line with the service's text instead of a result; the next run takes it away", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    let calls = 0;
    const { user } = await setUp((args) => {
      if (++calls === 1) throw REJECTION;
      return c.success(args);
    });
    await c.run(user, 1);

    const line = await screen.findByRole("alert");
    expect(line).toHaveTextContent(`${c.operation} failed: ${MESSAGE}`, { normalizeWhitespace: false });
    expect(main().getAllByRole("alert")).toHaveLength(1);
    // The console message stays, with the rejection as it came.
    expect(error).toHaveBeenCalledWith(REJECTION);
    // No empty result dressed as a success: no result heading, no count line.
    expect(resultHeading(c.heading)).not.toBeInTheDocument();
    expect(main().queryByText(/ 0 characters in/)).not.toBeInTheDocument();

    await c.run(user, 2);
    await waitFor(() => expect(resultHeading(c.heading)).toBeInTheDocument());
    expect(main().queryByRole("alert")).not.toBeInTheDocument();
    expect(callsOf(c.command)).toHaveLength(2);
  });

  it("while the command runs its run buttons are disabled and a line says what runs and for how long", async () => {
    let settle: (value: unknown) => void = () => {};
    const { user } = await setUp(
      (args) =>
        new Promise((resolve) => {
          settle = () => resolve(c.success(args));
        }),
    );
    await c.run(user, 1);

    await waitFor(() => {
      for (const name of c.runButtons) expect(main().getByRole("button", { name })).toBeDisabled();
    });
    for (const name of c.otherButtons) expect(main().getByRole("button", { name })).toBeEnabled();
    const busy = await screen.findByRole("status");
    expect(busy.textContent).toMatch(new RegExp(`^${c.busy}… \\d+ s$`));
    // A click on a disabled run button starts nothing.
    for (const name of c.runButtons) fireEvent.click(main().getByRole("button", { name }));
    expect(callsOf(c.command)).toHaveLength(1);

    settle(undefined);
    await waitFor(() => expect(resultHeading(c.heading)).toBeInTheDocument());
    expect(screen.queryByRole("status")).not.toBeInTheDocument();
    for (const name of c.runButtons) expect(main().getByRole("button", { name })).toBeEnabled();
    expect(callsOf(c.command)).toHaveLength(1);
  });
});

describe("a rejected language list", () => {
  it.each([
    ["/transliterate", "list_transliterate_languages"],
    ["/entity-recognition", "list_entity_recognition_languages"],
    ["/translation", "list_translation_languages"],
  ])("on %s is said in a line", async (path, command) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    answer({
      [command]: () => {
        throw "failed to connect to all addresses";
      },
    });
    renderAt(path);
    expect(await screen.findByRole("alert")).toHaveTextContent(
      "Loading the languages failed: failed to connect to all addresses",
    );
  });
});

describe("a result below the fold", () => {
  // Places every element of `selector` at `top` in the window, the rest at the top.
  function placeAt(selector: string, top: number) {
    const original = Element.prototype.getBoundingClientRect;
    vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
      if (this.matches(selector)) return { top, bottom: top + 28, left: 0, right: 100, width: 100, height: 28 } as DOMRect;
      return original.call(this);
    });
  }

  it.each([
    ["below the window", 2000, 1],
    ["in sight", 300, 0],
  ])("the heading of a result that arrives %s (at %d px) is scrolled into view %d times", async (_, top, times) => {
    placeAt("h2", top);
    const scrolled = vi.spyOn(Element.prototype, "scrollIntoView").mockImplementation(() => {});
    answer({
      list_translation_languages: () => LANGUAGES,
      translation_service: () => ({ duration: 1, length: 5, translations: [] }),
    });
    const { user } = renderAt("/translation");
    await waitFor(() => expect(screen.getByRole("combobox", { name: "Select To Language" })).toHaveTextContent("French"));
    await typeAndClick(user, "Hello", "Translate");
    const heading = await screen.findByRole("heading", { name: "Translation", level: 2 });
    await waitFor(() => expect(scrolled).toHaveBeenCalledTimes(times));
    if (times) {
      expect(scrolled.mock.contexts[0]).toBe(heading);
      expect(scrolled).toHaveBeenCalledWith(expect.objectContaining({ block: "start" }));
    }
  });

  it("so is a failure line", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    placeAt("[role=alert]", 1500);
    const scrolled = vi.spyOn(Element.prototype, "scrollIntoView").mockImplementation(() => {});
    answer({
      summarization_service: () => {
        throw REJECTION;
      },
    });
    const { user } = renderAt("/summarization");
    await typeAndClick(user, "text", "Summarize");
    const line = await screen.findByRole("alert");
    await waitFor(() => expect(scrolled).toHaveBeenCalledTimes(1));
    expect(scrolled.mock.contexts[0]).toBe(line);
  });
});
