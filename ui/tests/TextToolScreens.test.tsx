import { screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { answer, callsOf, captureCopies, saveTo, type Answer } from "./commands";
import { renderAt } from "./render";
import { shell } from "./setup";

type User = ReturnType<typeof renderAt>["user"];

const LANGUAGES = [
  { code: "eng", language: "English" },
  { code: "fra", language: "French" },
  { code: "deu", language: "German" },
];

const CHUNKS = [
  { source: "Good morning.", translation: "Bonjour." },
  { source: "How are you, friend?", translation: 'Comment vas-tu, "ami"?' },
];

const commands: Record<string, Answer> = {
  list_translation_languages: () => LANGUAGES,
  translation_service: () => ({ duration: 1, length: 34, translations: CHUNKS }),
  summarization_service: () => ({ duration: 2, length: 1234, summary: "First point.<n>Second point.<n>Third point." }),
  detect_language_service: () => ({ duration: 3, language: "deu", length: 20 }),
};

function main() {
  return within(screen.getByRole("main"));
}

function resultLine(heading: string) {
  const section = screen.getByRole("heading", { name: heading, level: 2 }).closest("section")!;
  return section.querySelector("p")!.textContent;
}

async function setUp(path: string, overrides: Record<string, Answer> = {}) {
  answer({ ...commands, ...overrides });
  const view = renderAt(path);
  if (path === "/translation") {
    await waitFor(() =>
      expect(screen.getByRole("combobox", { name: "Select To Language" })).toHaveTextContent("French"),
    );
  }
  return view;
}

async function clipboard(user: User, button: string, text: string | null) {
  shell().clipboard.readText.mockResolvedValueOnce(text);
  await user.click(screen.getByRole("button", { name: button }));
}

// What the three screens have in common, with their own names.
const SCREENS = [
  {
    path: "/translation",
    heading: "Translation",
    description: "Translate a file containing text or the contents of the clipboard.",
    buttons: ["Translate from Clipboard", "Translate from File", "Translate"],
    command: "translation_service",
    result: "Translation",
  },
  {
    path: "/summarization",
    heading: "Summarization",
    description: "Summarize a file containing text or the contents of the clipboard.",
    buttons: ["Summarize from Clipboard", "Summarize from File", "Summarize"],
    command: "summarization_service",
    result: "Summary",
  },
  {
    path: "/detect-language",
    heading: "Detect Language",
    description: "Detect the language of a file containing text or the contents of the clipboard.",
    buttons: ["Detect from Clipboard", "Detect from File", "Detect Language"],
    command: "detect_language_service",
    result: "Detected Language",
  },
];

describe.each(SCREENS)("$heading screen", ({ path, heading, description, buttons, command, result }) => {
  const [clipboardButton, fileButton, runButton] = buttons;

  it("shows its heading, an 8-row text area and its three buttons in order", async () => {
    await setUp(path);
    expect(main().getByRole("heading", { level: 1 })).toHaveTextContent(heading);
    expect(screen.getByText(description)).toBeInTheDocument();
    expect(screen.getByRole("textbox")).toHaveAttribute("rows", "8");
    expect(screen.getByRole("textbox")).toHaveValue("");
    expect(
      main()
        .getAllByRole("button")
        .filter((b) => b.closest("section") === null && !b.getAttribute("aria-label"))
        .map((b) => b.textContent),
    ).toEqual(buttons);
    expect(screen.queryByRole("heading", { name: result, level: 2 })).not.toBeInTheDocument();
  });

  it("an empty text calls nothing and hides the result shown before", async () => {
    const { user } = await setUp(path);
    await user.type(screen.getByRole("textbox"), "Some text");
    await user.click(screen.getByRole("button", { name: runButton }));
    await screen.findByRole("heading", { name: result, level: 2 });
    await user.clear(screen.getByRole("textbox"));
    await user.click(screen.getByRole("button", { name: runButton }));
    expect(screen.queryByRole("heading", { name: result, level: 2 })).not.toBeInTheDocument();
    expect(callsOf(command)).toHaveLength(1);
  });

  it("loading from a file only fills the text area", async () => {
    const { user } = await setUp(path);
    shell().dialog.open.mockResolvedValueOnce("/home/u/in.txt");
    shell().fs.readTextFile.mockResolvedValueOnce("from the file\nsecond line");
    await user.type(screen.getByRole("textbox"), "typed");
    await user.click(screen.getByRole("button", { name: fileButton }));
    await waitFor(() => expect(screen.getByRole("textbox")).toHaveValue("from the file\nsecond line"));
    expect(shell().dialog.open).toHaveBeenCalledWith({
      multiple: false,
      filters: [{ name: "Document", extensions: ["txt"] }],
    });
    expect(callsOf(command)).toEqual([]);

    // A cancelled dialog keeps the text.
    shell().dialog.open.mockResolvedValueOnce(null);
    await user.click(screen.getByRole("button", { name: fileButton }));
    await waitFor(() => expect(shell().dialog.open).toHaveBeenCalledTimes(2));
    expect(screen.getByRole("textbox")).toHaveValue("from the file\nsecond line");
  });

  it("text from the clipboard is shown and run in the same click", async () => {
    const { user } = await setUp(path);
    await clipboard(user, clipboardButton, "Clipboard text");
    await screen.findByRole("heading", { name: result, level: 2 });
    expect(screen.getByRole("textbox")).toHaveValue("Clipboard text");
    expect(callsOf(command)).toHaveLength(1);
    expect(callsOf(command)[0]).toMatchObject({ text: "Clipboard text" });
  });
});

describe("an empty clipboard", () => {
  it.each([
    ["/translation", "Translate", "Translate from Clipboard", "Translation"],
    ["/summarization", "Summarize", "Summarize from Clipboard", "Summary"],
  ])("on %s empties the text area and hides the result", async (path, run, fromClipboard, result) => {
    const { user } = await setUp(path);
    await user.type(screen.getByRole("textbox"), "Some text");
    await user.click(screen.getByRole("button", { name: run }));
    await screen.findByRole("heading", { name: result, level: 2 });
    await clipboard(user, fromClipboard, null);
    await waitFor(() => expect(screen.getByRole("textbox")).toHaveValue(""));
    expect(screen.queryByRole("heading", { name: result, level: 2 })).not.toBeInTheDocument();
    expect(shell().invoke.mock.calls.filter(([n]) => n !== "list_translation_languages")).toHaveLength(1);
  });

  it.each([null, ""])("%j on Detect Language leaves the text and the result as they were", async (held) => {
    const { user } = await setUp("/detect-language");
    await user.type(screen.getByRole("textbox"), "Guten Tag");
    await user.click(screen.getByRole("button", { name: "Detect Language" }));
    await screen.findByText("deu");
    await clipboard(user, "Detect from Clipboard", held);
    await waitFor(() => expect(shell().clipboard.readText).toHaveBeenCalled());
    expect(screen.getByRole("textbox")).toHaveValue("Guten Tag");
    expect(screen.getByText("deu")).toBeInTheDocument();
    expect(callsOf("detect_language_service")).toHaveLength(1);
  });
});

describe("Translation screen", () => {
  it("lists the languages once and preselects the first two", async () => {
    const { user } = await setUp("/translation");
    expect(callsOf("list_translation_languages")).toEqual([{}]);
    expect(screen.getByRole("combobox", { name: "Select From Language" })).toHaveTextContent("English");
    await user.click(screen.getByRole("combobox", { name: "Select From Language" }));
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["English", "French", "German"]);
  });

  it("translates with the chosen codes and shows the chunks side by side with the result line", async () => {
    const { user } = await setUp("/translation");
    await user.click(screen.getByRole("combobox", { name: "Select To Language" }));
    await user.click(await screen.findByRole("option", { name: "German" }));
    await user.type(screen.getByRole("textbox"), "Good morning. How are you, friend?");
    await user.click(screen.getByRole("button", { name: "Translate" }));

    await screen.findByTestId("translation-grid");
    expect(callsOf("translation_service")).toEqual([
      { text: "Good morning. How are you, friend?", from: "eng", to: "deu" },
    ]);
    expect(resultLine("Translation")).toBe("Translated 34 characters in 1 second.");
    const cells = [...screen.getByTestId("translation-grid").querySelectorAll(".contents > div")].map(
      (c) => c.textContent,
    );
    expect(cells).toEqual(["Good morning.", "Bonjour.", "How are you, friend?", 'Comment vas-tu, "ami"?']);
  });

  it.each([
    [1, "Translated 34 characters in 1 second."],
    [90, "Translated 34 characters in 90 seconds."],
    [0, "Translated 34 characters in ."],
  ])("a duration of %d reads %j", async (duration, line) => {
    const { user } = await setUp("/translation", {
      translation_service: () => ({ duration, length: 34, translations: CHUNKS }),
    });
    await user.type(screen.getByRole("textbox"), "x");
    await user.click(screen.getByRole("button", { name: "Translate" }));
    await screen.findByTestId("translation-grid");
    expect(resultLine("Translation")).toBe(line);
  });

  it("exports CSV with the header source,translation and copies the same table tab-separated", async () => {
    const copied = captureCopies();
    const { user } = await setUp("/translation");
    await user.type(screen.getByRole("textbox"), "x");
    await user.click(screen.getByRole("button", { name: "Translate" }));
    const write = saveTo("/home/u/output.csv");
    await user.click(await screen.findByRole("button", { name: "Download" }));
    expect(shell().dialog.save).toHaveBeenCalledWith({ defaultPath: "output.csv" });
    await waitFor(() =>
      expect(write).toHaveBeenCalledWith(
        "/home/u/output.csv",
        'source,translation\nGood morning.,Bonjour.\n"How are you, friend?","Comment vas-tu, ""ami""?"\n',
        { dir: "Download" },
      ),
    );
    await user.click(screen.getByRole("button", { name: "Copy" }));
    expect(copied.at(-1)).toBe(
      'source\ttranslation\nGood morning.\tBonjour.\nHow are you, friend?\t"Comment vas-tu, ""ami""?"\n',
    );
  });

  it("a rejected translation shows its failure line, not a count of 0 and an empty grid", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { user } = await setUp("/translation", {
      translation_service: () => {
        throw "status 13: no such language";
      },
    });
    await user.type(screen.getByRole("textbox"), "x");
    await user.click(screen.getByRole("button", { name: "Translate" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Translation failed: status 13: no such language");
    expect(error).toHaveBeenCalledWith("status 13: no such language");
    expect(screen.queryByTestId("translation-grid")).not.toBeInTheDocument();
    expect(screen.queryByRole("heading", { name: "Translation", level: 2 })).not.toBeInTheDocument();
    expect(within(screen.getByRole("main")).queryByRole("button", { name: "Download" })).not.toBeInTheDocument();
  });

  it("a rejected language list leaves both placeholders; Translate then only hides the result", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    answer({
      ...commands,
      list_translation_languages: () => {
        throw "transport error";
      },
    });
    const { user } = renderAt("/translation");
    await waitFor(() => expect(console.error).toHaveBeenCalledWith("transport error"));
    expect(screen.getByRole("combobox", { name: "Select From Language" })).toHaveTextContent("Select From Language");
    expect(screen.getByRole("combobox", { name: "Select To Language" })).toHaveTextContent("Select To Language");
    await clipboard(user, "Translate from Clipboard", "Hello");
    await waitFor(() => expect(screen.getByRole("textbox")).toHaveValue("Hello"));
    await user.click(screen.getByRole("button", { name: "Translate" }));
    expect(callsOf("translation_service")).toEqual([]);
    expect(screen.queryByRole("heading", { name: "Translation", level: 2 })).not.toBeInTheDocument();
  });

  it("the same language on both sides is allowed", async () => {
    const { user } = await setUp("/translation");
    await user.click(screen.getByRole("combobox", { name: "Select To Language" }));
    await user.click(await screen.findByRole("option", { name: "English" }));
    await user.type(screen.getByRole("textbox"), "x");
    await user.click(screen.getByRole("button", { name: "Translate" }));
    expect(callsOf("translation_service")).toEqual([{ text: "x", from: "eng", to: "eng" }]);
  });
});

describe("Summarization screen", () => {
  it("offers the five models after its label, Bart first, and sends the chosen one", async () => {
    const { user } = await setUp("/summarization");
    const select = screen.getByLabelText("Select Model:");
    expect(select).toHaveAttribute("id", "model-select");
    expect(select).toHaveTextContent("Bart");
    await user.click(select);
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual([
      "Bart",
      "T5",
      "LongT5",
      "Pegasus",
      "ProphetNet",
    ]);
    await user.click(screen.getByRole("option", { name: "LongT5" }));
    await user.type(screen.getByRole("textbox"), "A long text.");
    await user.click(screen.getByRole("button", { name: "Summarize" }));
    expect(callsOf("summarization_service")).toEqual([{ text: "A long text.", model: "LongT5" }]);
  });

  function bullets() {
    const section = screen.getByRole("heading", { name: "Summary" }).closest("section")!;
    return within(section)
      .getAllByRole("listitem")
      .map((li) => li.textContent);
  }

  it("two <n> markers give three bullets; copy and export keep the markers", async () => {
    const copied = captureCopies();
    const { user } = await setUp("/summarization");
    await user.type(screen.getByRole("textbox"), "text");
    await user.click(screen.getByRole("button", { name: "Summarize" }));
    await screen.findByRole("heading", { name: "Summary" });
    expect(bullets()).toEqual(["First point.", "Second point.", "Third point."]);
    expect(resultLine("Summary")).toBe(`Summarized ${(1234).toLocaleString()} characters in 2 seconds.`);

    await user.click(screen.getByRole("button", { name: "Copy" }));
    expect(copied.at(-1)).toBe("First point.<n>Second point.<n>Third point.");
    // The summary is exported as its plain text, under the default name output.csv.
    const write = saveTo("/home/u/output.csv");
    await user.click(screen.getByRole("button", { name: "Download" }));
    expect(shell().dialog.save).toHaveBeenCalledWith({ defaultPath: "output.csv" });
    await waitFor(() =>
      expect(write).toHaveBeenCalledWith("/home/u/output.csv", "First point.<n>Second point.<n>Third point.", {
        dir: "Download",
      }),
    );
  });

  it.each([
    ["<n>middle<n>", ["", "middle", ""]],
    ["a<n><n>b", ["a", "", "b"]],
    ["no markers", ["no markers"]],
  ])("the summary %j gives the bullets %j, empty ones kept", async (summary, expected) => {
    const { user } = await setUp("/summarization", {
      summarization_service: () => ({ duration: 1, length: 5, summary }),
    });
    await user.type(screen.getByRole("textbox"), "text");
    await user.click(screen.getByRole("button", { name: "Summarize" }));
    await screen.findByRole("heading", { name: "Summary" });
    expect(bullets()).toEqual(expected);
  });

  it("a rejected summary shows its failure line, not a count of 0 and one empty bullet", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { user } = await setUp("/summarization", {
      summarization_service: () => {
        throw "status 13: model download failed";
      },
    });
    await user.type(screen.getByRole("textbox"), "text");
    await user.click(screen.getByRole("button", { name: "Summarize" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Summarization failed: status 13: model download failed");
    expect(error).toHaveBeenCalledWith("status 13: model download failed");
    expect(screen.queryByRole("heading", { name: "Summary" })).not.toBeInTheDocument();
    expect(within(screen.getByRole("main")).queryByRole("list")).not.toBeInTheDocument();
  });
});

describe("Detect Language screen", () => {
  it("shows the language as received with the count and duration line, and no icons", async () => {
    const { user } = await setUp("/detect-language");
    await user.type(screen.getByRole("textbox"), "Guten Tag, wie geht es?");
    await user.click(screen.getByRole("button", { name: "Detect Language" }));
    await screen.findByRole("heading", { name: "Detected Language" });
    expect(callsOf("detect_language_service")).toEqual([{ text: "Guten Tag, wie geht es?" }]);
    expect(resultLine("Detected Language")).toBe("Analyzed 20 characters in 3 seconds.");
    expect(screen.getByTestId("detected-language")).toHaveTextContent("deu");
    expect(main().queryByRole("button", { name: "Copy" })).not.toBeInTheDocument();
    expect(main().queryByRole("button", { name: "Download" })).not.toBeInTheDocument();
  });

  it("no language found shows an empty paragraph", async () => {
    const { user } = await setUp("/detect-language", {
      detect_language_service: () => ({ duration: 0, language: null, length: 7 }),
    });
    await user.type(screen.getByRole("textbox"), "1234567");
    await user.click(screen.getByRole("button", { name: "Detect Language" }));
    await screen.findByRole("heading", { name: "Detected Language" });
    expect(resultLine("Detected Language")).toBe("Analyzed 7 characters in .");
    expect(screen.getByTestId("detected-language")).toBeEmptyDOMElement();
  });

  it("a rejected call shows its failure line, not a count of 0 and an empty paragraph", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { user } = await setUp("/detect-language", {
      detect_language_service: () => {
        throw "transport error";
      },
    });
    await user.type(screen.getByRole("textbox"), "1234567");
    await user.click(screen.getByRole("button", { name: "Detect Language" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Language detection failed: transport error");
    expect(screen.queryByRole("heading", { name: "Detected Language" })).not.toBeInTheDocument();
    expect(screen.queryByTestId("detected-language")).not.toBeInTheDocument();
  });
});
