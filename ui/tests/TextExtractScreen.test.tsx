import { screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { answer, callsOf, captureCopies, saveTo } from "./commands";
import { renderAt } from "./render";
import { shell } from "./setup";

// Pages as the service returns them: numbered from 0, white space as the PDF has it.
const THREE_PAGES = {
  pages: [
    { number: 0, text: "First page\n  indented line\n" },
    { number: 1, text: "Second   page with runs   of spaces" },
    { number: 2, text: "Third page\n\nafter an empty line" },
  ],
  path: "/docs/three.pdf",
};

const documents: Record<string, unknown> = {
  "/docs/three.pdf": THREE_PAGES,
  "/docs/other.pdf": { pages: [{ number: 0, text: "Other" }], path: "/docs/other.pdf" },
};

function setUp() {
  answer({
    text_extract_service: ({ path }) => {
      const document = documents[path as string];
      if (!document) throw `status 13: ${path} is not a PDF file`;
      return document;
    },
  });
  return renderAt("/text-extract");
}

async function open(user: ReturnType<typeof renderAt>["user"], chosen: string[] | null) {
  shell().dialog.open.mockResolvedValueOnce(chosen);
  await user.click(screen.getByRole("button", { name: "Open File" }));
}

// Label, text and copy icon of every page entry, in order.
function pageEntries() {
  return within(within(screen.getByRole("main")).getByRole("list"))
    .getAllByRole("listitem")
    .map((item) => {
      const [label, text] = [...item.children].map((c) => c.textContent);
      return { label, text, copy: within(item).getByRole("button", { name: "Copy" }) };
    });
}

describe("Text Extract screen", () => {
  it("shows the heading and the open button, and nothing else until a file is opened", () => {
    setUp();
    expect(screen.getByRole("heading", { name: "Extract Text" })).toBeInTheDocument();
    expect(screen.getByText("Extract text from a PDF file.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Open File" })).toHaveAttribute("type", "button");
    expect(screen.queryByRole("heading", { name: "Extracted text" })).not.toBeInTheDocument();
    expect(shell().invoke).not.toHaveBeenCalled();
  });

  it("of two chosen PDFs extracts only the first and shows its pages labelled 0, 1, 2", async () => {
    const { user } = setUp();
    await open(user, ["/docs/three.pdf", "/docs/other.pdf"]);

    expect(shell().dialog.open).toHaveBeenCalledWith({
      multiple: true,
      filters: [{ name: "Document", extensions: ["pdf"] }],
    });
    await screen.findByRole("heading", { name: "Extracted text" });
    expect(callsOf("text_extract_service")).toEqual([{ path: "/docs/three.pdf" }]);
    expect(screen.getByText(/The file path was/).textContent).toBe("The file path was /docs/three.pdf.");
    // The texts are shown exactly as received: line breaks and runs of spaces kept.
    expect(pageEntries().map(({ label, text }) => [label, text])).toEqual([
      ["Page 0", "First page\n  indented line\n"],
      ["Page 1", "Second   page with runs   of spaces"],
      ["Page 2", "Third page\n\nafter an empty line"],
    ]);
  });

  it("copies the joined text from the header and one page's text from its entry", async () => {
    const copied = captureCopies();
    const { user } = setUp();
    await open(user, ["/docs/three.pdf"]);
    await screen.findByRole("heading", { name: "Extracted text" });

    const [headerCopy] = screen.getAllByRole("button", { name: "Copy" });
    await user.click(headerCopy);
    expect(copied.at(-1)).toBe(
      "First page\n  indented line\n\nSecond   page with runs   of spaces\nThird page\n\nafter an empty line",
    );
    await user.click(pageEntries()[1].copy);
    expect(copied.at(-1)).toBe("Second   page with runs   of spaces");
  });

  it("downloads the joined text through the save dialog as extracted.txt", async () => {
    const { user } = setUp();
    await open(user, ["/docs/three.pdf"]);
    const write = saveTo("/home/u/extracted.txt");
    await user.click(await screen.findByRole("button", { name: "Download" }));

    expect(shell().dialog.save).toHaveBeenCalledWith({ defaultPath: "extracted.txt" });
    await waitFor(() =>
      expect(write).toHaveBeenCalledWith(
        "/home/u/extracted.txt",
        "First page\n  indented line\n\nSecond   page with runs   of spaces\nThird page\n\nafter an empty line",
        { dir: "Download" },
      ),
    );
  });

  it("a cancelled save dialog writes nothing", async () => {
    const { user } = setUp();
    await open(user, ["/docs/three.pdf"]);
    saveTo(null);
    await user.click(await screen.findByRole("button", { name: "Download" }));
    await waitFor(() => expect(shell().dialog.save).toHaveBeenCalled());
    expect(shell().fs.writeFile).not.toHaveBeenCalled();
  });

  it("a new document replaces the old; a rejected one is logged and the old one stays", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { user } = setUp();
    await open(user, ["/docs/three.pdf"]);
    await screen.findByText("Page 2");
    await open(user, ["/docs/other.pdf"]);
    await waitFor(() => expect(pageEntries().map((e) => e.text)).toEqual(["Other"]));

    await open(user, ["/docs/notes.txt"]);
    await waitFor(() => expect(error).toHaveBeenCalledWith("status 13: /docs/notes.txt is not a PDF file"));
    expect(screen.getByText(/The file path was/).textContent).toBe("The file path was /docs/other.pdf.");
    expect(pageEntries().map((e) => e.text)).toEqual(["Other"]);

    // A line above the document kept names the file that failed.
    const line = await screen.findByRole("alert");
    expect(line).toHaveTextContent(
      "Text extraction of /docs/notes.txt failed: status 13: /docs/notes.txt is not a PDF file",
    );
    const heading = screen.getByRole("heading", { name: "Extracted text" });
    expect(line.compareDocumentPosition(heading) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    // The next extraction takes it away.
    await open(user, ["/docs/three.pdf"]);
    await screen.findByText("Page 2");
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
  });

  it.each([
    ["cancelled", null],
    ["returns no path", []],
  ])("a dialog that is %s extracts nothing", async (_, chosen) => {
    const { user } = setUp();
    await open(user, chosen);
    await waitFor(() => expect(shell().dialog.open).toHaveBeenCalled());
    expect(shell().invoke).not.toHaveBeenCalled();
    expect(screen.queryByRole("heading", { name: "Extracted text" })).not.toBeInTheDocument();
  });
});
