import { screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { answer, callsOf, captureCopies, saveTo, type Answer } from "./commands";
import { renderAt } from "./render";
import { shell } from "./setup";

const LANGUAGES = [
  { code: "eng", language: "English" },
  { code: "deu", language: "German" },
  { code: "nld", language: "Dutch" },
  { code: "spa", language: "Spanish" },
];

// Keys as they arrive from the command: alphabetical.
const ENTITIES = [
  { entity: "Angela Merkel", score: 0.9987654321, tag: "PER" },
  { entity: "Berlin", score: 0.5, tag: "LOC" },
  { entity: "Siemens", score: 0.75, tag: "ORG" },
  { entity: "Hamburg", score: 0.8125, tag: "LOC" },
];

const standard: Record<string, Answer> = {
  list_entity_recognition_languages: () => LANGUAGES,
  entity_recognition_service: () => ENTITIES,
};

async function setUp(commands: Record<string, Answer> = standard) {
  answer(commands);
  const view = renderAt("/entity-recognition");
  await waitFor(() => expect(callsOf("list_entity_recognition_languages")).toHaveLength(1));
  return view;
}

type User = ReturnType<typeof renderAt>["user"];

async function fromClipboard(user: User, text: string | null) {
  shell().clipboard.readText.mockResolvedValueOnce(text);
  await user.click(screen.getByRole("button", { name: "Recognize from Clipboard" }));
}

async function fromFile(user: User, text: string) {
  shell().dialog.open.mockResolvedValueOnce("/home/u/text.txt");
  shell().fs.readTextFile.mockResolvedValueOnce(text);
  await user.click(screen.getByRole("button", { name: "Recognize from File" }));
}

async function choose(user: User, select: string, option: string) {
  await user.click(screen.getByRole("combobox", { name: select }));
  await user.click(await screen.findByRole("option", { name: option }));
}

function tableRows() {
  const [head, ...rows] = within(screen.getByRole("table")).getAllByRole("row");
  return {
    head: within(head).getAllByRole("columnheader").map((th) => th.textContent),
    rows: rows.map((row) => within(row).getAllByRole("cell").map((td) => td.textContent)),
  };
}

function countLine() {
  return screen.getByText(/^Recognized/, { selector: "p" }).textContent;
}

describe("Entity Recognition screen", () => {
  it("lists the languages on mount and chooses the first; no text, no call, no result", async () => {
    const { user } = await setUp();
    expect(screen.getByRole("heading", { name: "Recognize entities" })).toBeInTheDocument();
    expect(
      screen.getByText("Recognize entities from a file containing text or the contents of the clipboard."),
    ).toBeInTheDocument();
    // No text area: the text comes from the clipboard or a file only.
    expect(screen.queryByRole("textbox")).not.toBeInTheDocument();
    const select = screen.getByRole("combobox", { name: "Select From Language" });
    await waitFor(() => expect(select).toHaveTextContent("English"));
    await user.click(select);
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["English", "German", "Dutch", "Spanish"]);
    expect(callsOf("entity_recognition_service")).toEqual([]);
    expect(screen.queryByRole("heading", { name: "Recognized Entities" })).not.toBeInTheDocument();
  });

  it("a text from the clipboard is recognised at once and shown as a table in result order", async () => {
    const { user } = await setUp();
    await waitFor(() => expect(screen.getByRole("combobox", { name: "Select From Language" })).toHaveTextContent("English"));
    await fromClipboard(user, "Angela Merkel visited Siemens in Berlin and Hamburg.");

    await screen.findByRole("heading", { name: "Recognized Entities" });
    expect(callsOf("entity_recognition_service")).toEqual([
      { text: "Angela Merkel visited Siemens in Berlin and Hamburg.", language: "eng" },
    ]);
    expect(countLine()).toBe("Recognized 4 entities");
    // Scores with all their digits, as the script writes numbers.
    expect(tableRows()).toEqual({
      head: ["Tag", "Entity", "Confidence Score"],
      rows: [
        ["PER", "Angela Merkel", "0.9987654321"],
        ["LOC", "Berlin", "0.5"],
        ["ORG", "Siemens", "0.75"],
        ["LOC", "Hamburg", "0.8125"],
      ],
    });
  });

  it("the same text loaded twice is recognised once; a new language recognises it again", async () => {
    const { user } = await setUp();
    await waitFor(() => expect(screen.getByRole("combobox", { name: "Select From Language" })).toHaveTextContent("English"));
    await fromFile(user, "Berlin");
    await screen.findByRole("table");
    expect(shell().dialog.open).toHaveBeenCalledWith({
      multiple: false,
      filters: [{ name: "Document", extensions: ["txt"] }],
    });
    await fromFile(user, "Berlin");
    await waitFor(() => expect(shell().fs.readTextFile).toHaveBeenCalledTimes(2));
    expect(callsOf("entity_recognition_service")).toEqual([{ text: "Berlin", language: "eng" }]);

    await choose(user, "Select From Language", "German");
    await waitFor(() =>
      expect(callsOf("entity_recognition_service")).toEqual([
        { text: "Berlin", language: "eng" },
        { text: "Berlin", language: "deu" },
      ]),
    );
  });

  it("the same text loaded again after a failed recognition is recognised again", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    let calls = 0;
    const { user } = await setUp({
      ...standard,
      entity_recognition_service: () => {
        if (++calls === 1) throw "status 13: model file not available";
        return ENTITIES;
      },
    });
    await waitFor(() => expect(screen.getByRole("combobox", { name: "Select From Language" })).toHaveTextContent("English"));
    await fromFile(user, "Berlin");
    await screen.findByText(/^Entity recognition failed: status 13/);
    await fromFile(user, "Berlin");
    await screen.findByRole("table");
    expect(callsOf("entity_recognition_service")).toEqual([
      { text: "Berlin", language: "eng" },
      { text: "Berlin", language: "eng" },
    ]);
    expect(screen.queryByText(/failed/)).not.toBeInTheDocument();
  });

  it("the LOC filter narrows the table, not the count, the copy or the export", async () => {
    const copied = captureCopies();
    const { user } = await setUp();
    await waitFor(() => expect(screen.getByRole("combobox", { name: "Select From Language" })).toHaveTextContent("English"));
    await fromClipboard(user, "text");
    await screen.findByRole("table");

    const filter = screen.getByRole("combobox", { name: "Filter on entity tag" });
    expect(filter).toHaveTextContent("All");
    await user.click(filter);
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["All", "PER", "LOC", "ORG", "MISC"]);
    await user.click(screen.getByRole("option", { name: "LOC" }));

    expect(tableRows().rows).toEqual([
      ["LOC", "Berlin", "0.5"],
      ["LOC", "Hamburg", "0.8125"],
    ]);
    expect(countLine()).toBe("Recognized 4 entities");

    const whole = "Angela Merkel,0.9987654321,PER\nBerlin,0.5,LOC\nSiemens,0.75,ORG\nHamburg,0.8125,LOC\n";
    const write = saveTo("/home/u/output.csv");
    await user.click(screen.getByRole("button", { name: "Download" }));
    expect(shell().dialog.save).toHaveBeenCalledWith({ defaultPath: "output.csv" });
    await waitFor(() =>
      expect(write).toHaveBeenCalledWith("/home/u/output.csv", `entity,score,tag\n${whole}`, { dir: "Download" }),
    );

    const [tableCopy, ...entityCopies] = within(screen.getByRole("main")).getAllByRole("button", { name: "Copy" });
    await user.click(tableCopy);
    expect(copied.at(-1)).toBe(`entity\tscore\ttag\n${whole.replaceAll(",", "\t")}`);
    // One copy icon per shown entity, each copying its entity text.
    expect(entityCopies).toHaveLength(2);
    await user.click(entityCopies[1]);
    expect(copied.at(-1)).toBe("Hamburg");

    // The filter stays as chosen for the next recognition; "All" shows everything again.
    await fromClipboard(user, "another text");
    await waitFor(() => expect(callsOf("entity_recognition_service")).toHaveLength(2));
    expect(tableRows().rows).toHaveLength(2);
    await user.click(screen.getByRole("combobox", { name: "Filter on entity tag" }));
    await user.click(screen.getByRole("option", { name: "All" }));
    expect(tableRows().rows).toHaveLength(4);
  });

  it("a long result draws only the rows near the window; count, filter, copy and export cover all", async () => {
    const tags = ["PER", "LOC", "ORG", "MISC"];
    const many = Array.from({ length: 13286 }, (_, i) => ({ entity: `Entity ${i}`, score: i / 13286, tag: tags[i % 4] }));
    const copied = captureCopies();
    const { user } = await setUp({ ...standard, entity_recognition_service: () => many });
    await waitFor(() => expect(screen.getByRole("combobox", { name: "Select From Language" })).toHaveTextContent("English"));
    await fromClipboard(user, "a long text");
    const table = await screen.findByRole("table");
    expect(countLine()).toBe("Recognized 13286 entities");
    expect(table).toHaveAttribute("aria-rowcount", "13287");
    const drawn = tableRows().rows;
    expect(drawn.length).toBeGreaterThan(0);
    expect(drawn.length).toBeLessThan(100);
    expect(drawn[0]).toEqual(["PER", "Entity 0", "0"]);

    await user.click(screen.getByRole("combobox", { name: "Filter on entity tag" }));
    await user.click(screen.getByRole("option", { name: "MISC" }));
    await waitFor(() => expect(screen.getByRole("table")).toHaveAttribute("aria-rowcount", `${many.filter((e) => e.tag === "MISC").length + 1}`));
    expect(new Set(tableRows().rows.map(([tag]) => tag))).toEqual(new Set(["MISC"]));
    expect(countLine()).toBe("Recognized 13286 entities");

    const [tableCopy] = within(screen.getByRole("main")).getAllByRole("button", { name: "Copy" });
    await user.click(tableCopy);
    expect(copied.at(-1)!.split("\n")).toHaveLength(13286 + 2);
    const write = saveTo("/home/u/output.csv");
    await user.click(screen.getByRole("button", { name: "Download" }));
    await waitFor(() => expect(write).toHaveBeenCalled());
    const csv = write.mock.calls[0][1] as string;
    expect(csv.startsWith("entity,score,tag\nEntity 0,0,PER\n")).toBe(true);
    expect(csv.split("\n")).toHaveLength(13286 + 2);
  });

  it("a clipboard without text empties the text and hides the result", async () => {
    const { user } = await setUp();
    await waitFor(() => expect(screen.getByRole("combobox", { name: "Select From Language" })).toHaveTextContent("English"));
    await fromClipboard(user, "Berlin");
    await screen.findByRole("table");
    await fromClipboard(user, null);
    await waitFor(() => expect(screen.queryByRole("table")).not.toBeInTheDocument());
    expect(callsOf("entity_recognition_service")).toHaveLength(1);
    // The text is empty now: the same text again is a change and is recognised.
    await fromClipboard(user, "Berlin");
    await screen.findByRole("table");
    expect(callsOf("entity_recognition_service")).toHaveLength(2);
  });

  it.each([
    ["returns no entities", () => [], null],
    [
      "is rejected",
      () => {
        throw "status 13: model files missing";
      },
      "status 13: model files missing",
    ],
  ])("a recognition that %s shows no result section, an earlier one included", async (_, second, logged) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    let calls = 0;
    const { user } = await setUp({
      ...standard,
      entity_recognition_service: () => (++calls === 1 ? ENTITIES : second()),
    });
    await waitFor(() => expect(screen.getByRole("combobox", { name: "Select From Language" })).toHaveTextContent("English"));
    await fromClipboard(user, "first");
    await screen.findByRole("table");
    await fromClipboard(user, "second");
    await waitFor(() => expect(screen.queryByRole("heading", { name: "Recognized Entities" })).not.toBeInTheDocument());
    expect(screen.queryByRole("table")).not.toBeInTheDocument();
    expect(calls).toBe(2);
    if (logged) expect(error).toHaveBeenCalledWith(logged);
    else expect(error).not.toHaveBeenCalled();
  });

  it("a rejected language list leaves the select empty and never recognises", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { user } = await setUp({
      ...standard,
      list_entity_recognition_languages: () => {
        throw "transport error: connection refused";
      },
    });
    await waitFor(() => expect(error).toHaveBeenCalledWith("transport error: connection refused"));
    const select = screen.getByRole("combobox", { name: "Select From Language" });
    expect(select).toHaveTextContent("Select From Language");
    await fromClipboard(user, "Berlin");
    await waitFor(() => expect(shell().clipboard.readText).toHaveBeenCalled());
    expect(callsOf("entity_recognition_service")).toEqual([]);
    await user.click(select);
    expect(screen.queryAllByRole("option")).toEqual([]);
  });
});
