import { screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { answer, callsOf, type Answer } from "./commands";
import { PACKS, forwardRow, reverseRow } from "./fixtures";
import { renderAt } from "./render";
import { shell } from "./setup";

const standard = {
  list_transliterate_languages: () => PACKS,
  transliterate_service: ({ texts }: Record<string, unknown>) => (texts as string[]).map(forwardRow),
  transliterate_reverse_service: ({ texts, fromLanguage }: Record<string, unknown>) =>
    (texts as string[]).map((t) => (fromLanguage === "russian" ? reverseRow(t, `latin:${t}`) : reverseRow(t, "?").slice(0, 1))),
};

function headerCells() {
  return within(screen.getByRole("table")).getAllByRole("columnheader").map((th) => th.textContent);
}

function bodyRows() {
  const [, ...rows] = within(screen.getByRole("table")).getAllByRole("row");
  return rows.map((row) => within(row).getAllByRole("cell").map((td) => td.textContent));
}

async function setUp(commands: Record<string, Answer> = standard) {
  answer(commands);
  const view = renderAt("/transliterate");
  await waitFor(() => expect(callsOf("list_transliterate_languages")).toHaveLength(1));
  return view;
}

async function chooseLanguage(user: ReturnType<typeof renderAt>["user"], option: string) {
  await user.click(screen.getByRole("combobox", { name: "Select From Language" }));
  await user.click(await screen.findByRole("option", { name: option }));
}

describe("Transliterate screen", () => {
  it("shows the heading, the hint and a disabled language select", async () => {
    await setUp();
    expect(screen.getByRole("heading", { name: "Transliterations" })).toBeInTheDocument();
    expect(screen.getByText("Transliterate text into different language alphabets.")).toBeInTheDocument();
    expect(screen.getByRole("heading", { name: "Load data" })).toBeInTheDocument();
    expect(screen.getByRole("radio", { name: "From Latin" })).toBeChecked();
    expect(screen.getByRole("combobox", { name: "Select From Language" })).toBeDisabled();
    expect(screen.queryByRole("table")).not.toBeInTheDocument();
    // The form's buttons never submit.
    for (const button of screen.getAllByRole("button", { name: /Clear|Transliterate/ })) {
      expect(button).toHaveAttribute("type", "button");
    }
  });

  it("from Latin: sends the non-empty lines and shows the packs' columns by name", async () => {
    const { user } = await setUp();
    await user.type(screen.getByRole("textbox"), "Moskva{Enter}{Enter}Kyiv{Enter}");
    await user.click(screen.getByRole("button", { name: "Transliterate" }));

    expect(callsOf("transliterate_service")).toEqual([{ texts: ["Moskva", "Kyiv"] }]);
    await screen.findByRole("table");
    expect(headerCells()).toEqual([
      "Original",
      "armenian",
      "bulgarian",
      "greek",
      "makedonian",
      "russian",
      "serbian",
      "ukranian",
    ]);
    expect(bodyRows()).toEqual([
      ["Moskva", "hy:Moskva", "bg:Moskva", "el:Moskva", "mk:Moskva", "ru:Moskva", "sr:Moskva", "uk:Moskva"],
      ["Kyiv", "hy:Kyiv", "bg:Kyiv", "el:Kyiv", "mk:Kyiv", "ru:Kyiv", "sr:Kyiv", "uk:Kyiv"],
    ]);
    expect(screen.queryByText(/l1:/)).not.toBeInTheDocument();
  });

  it("exports CSV in row-key order through the save dialog", async () => {
    const { user } = await setUp();
    shell().dialog.save.mockResolvedValue("/home/u/out.csv");
    shell().fs.writeFile.mockResolvedValue(undefined);
    await user.type(screen.getByRole("textbox"), "Moskva");
    await user.click(screen.getByRole("button", { name: "Transliterate" }));
    await user.click(await screen.findByRole("button", { name: "Download" }));

    expect(shell().dialog.save).toHaveBeenCalledWith({ defaultPath: "output.csv" });
    await waitFor(() => expect(shell().fs.writeFile).toHaveBeenCalledTimes(1));
    expect(shell().fs.writeFile).toHaveBeenCalledWith(
      "/home/u/out.csv",
      "uk,sr,ru,mk,el,bg,hy,original\nuk:Moskva,sr:Moskva,ru:Moskva,mk:Moskva,el:Moskva,bg:Moskva,hy:Moskva,Moskva\n",
      { dir: "Download" },
    );
  });

  it("a cancelled save dialog writes nothing", async () => {
    const { user } = await setUp();
    shell().dialog.save.mockResolvedValue(null);
    await user.type(screen.getByRole("textbox"), "Moskva");
    await user.click(screen.getByRole("button", { name: "Transliterate" }));
    await user.click(await screen.findByRole("button", { name: "Download" }));
    await waitFor(() => expect(shell().dialog.save).toHaveBeenCalled());
    expect(shell().fs.writeFile).not.toHaveBeenCalled();
  });

  it("copies the tab-separated table and single cells through the web view's copy command", async () => {
    const copied: string[] = [];
    const exec = vi.spyOn(document, "execCommand").mockImplementation((command) => {
      const event = new Event("copy", { bubbles: true, cancelable: true });
      Object.defineProperty(event, "clipboardData", {
        value: { setData: (type: string, data: string) => type === "text/plain" && copied.push(data) },
      });
      document.dispatchEvent(event);
      return command === "copy";
    });
    const { user } = await setUp();
    await user.type(screen.getByRole("textbox"), "a,b{Enter}c");
    await user.click(screen.getByRole("button", { name: "Transliterate" }));
    await screen.findByRole("table");

    const [tableCopy, ...cellCopies] = screen.getAllByRole("button", { name: "Copy" });
    await user.click(tableCopy);
    expect(exec).toHaveBeenLastCalledWith("copy");
    expect(copied.at(-1)).toBe(
      "uk\tsr\tru\tmk\tel\tbg\thy\toriginal\n" +
        "uk:a,b\tsr:a,b\tru:a,b\tmk:a,b\tel:a,b\tbg:a,b\thy:a,b\ta,b\n" +
        "uk:c\tsr:c\tru:c\tmk:c\tel:c\tbg:c\thy:c\tc\n",
    );
    // Cells copy their own value; the second cell of the first row is armenian.
    await user.click(cellCopies[1]);
    expect(copied.at(-1)).toBe("hy:a,b");
    expect(shell().invoke).not.toHaveBeenCalledWith(expect.stringMatching(/clipboard/), expect.anything());
  });

  it("to Latin with Russian calls the reverse command and shows Original and latin", async () => {
    shell().dialog.save.mockResolvedValue("/tmp/x.csv");
    const { user } = await setUp();
    await user.click(screen.getByRole("radio", { name: "To Latin" }));
    const select = screen.getByRole("combobox", { name: "Select From Language" });
    expect(select).toBeEnabled();
    await user.click(select);
    // Options are the pack names capitalized, latin1 left out.
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual([
      "Russian",
      "Armenian",
      "Ukranian",
      "Bulgarian",
      "Greek",
      "Serbian",
      "Makedonian",
    ]);
    await user.click(screen.getByRole("option", { name: "Russian" }));
    await user.type(screen.getByRole("textbox"), "Москва");
    await user.click(screen.getByRole("button", { name: "Transliterate" }));

    expect(callsOf("transliterate_reverse_service")).toEqual([{ texts: ["Москва"], fromLanguage: "russian" }]);
    expect(callsOf("transliterate_service")).toEqual([]);
    await screen.findByRole("table");
    expect(headerCells()).toEqual(["Original", "latin"]);
    expect(bodyRows()).toEqual([["Москва", "latin:Москва"]]);

    await user.click(screen.getByRole("button", { name: "Download" }));
    await waitFor(() =>
      expect(shell().fs.writeFile).toHaveBeenCalledWith("/tmp/x.csv", "la,original\nlatin:Москва,Москва\n", {
        dir: "Download",
      }),
    );
  });

  it("to Latin without a chosen language runs the from-Latin command", async () => {
    const { user } = await setUp();
    await user.click(screen.getByRole("radio", { name: "To Latin" }));
    await user.type(screen.getByRole("textbox"), "Moskva");
    await user.click(screen.getByRole("button", { name: "Transliterate" }));
    expect(callsOf("transliterate_reverse_service")).toEqual([]);
    expect(callsOf("transliterate_service")).toEqual([{ texts: ["Moskva"] }]);
    await screen.findByRole("table");
    expect(headerCells()).toHaveLength(8);
  });

  it("the select keeps its last choice, disabled again after From Latin", async () => {
    const { user } = await setUp();
    await user.click(screen.getByRole("radio", { name: "To Latin" }));
    await chooseLanguage(user, "Greek");
    await user.click(screen.getByRole("radio", { name: "From Latin" }));
    const select = screen.getByRole("combobox", { name: "Select From Language" });
    expect(select).toBeDisabled();
    expect(select).toHaveTextContent("Greek");
    // The chosen language is kept: back to To Latin, the reverse command gets it.
    await user.click(screen.getByRole("radio", { name: "To Latin" }));
    await user.type(screen.getByRole("textbox"), "x");
    await user.click(screen.getByRole("button", { name: "Transliterate" }));
    expect(callsOf("transliterate_reverse_service")).toEqual([{ texts: ["x"], fromLanguage: "greek" }]);
  });

  it("a pack the service does not know gives rows of the original alone", async () => {
    const { user } = await setUp({
      ...standard,
      list_transliterate_languages: () => [{ code: "xx", language: "klingon" }],
    });
    await user.click(screen.getByRole("radio", { name: "To Latin" }));
    await chooseLanguage(user, "Klingon");
    await user.type(screen.getByRole("textbox"), "a{Enter}b");
    await user.click(screen.getByRole("button", { name: "Transliterate" }));
    expect(callsOf("transliterate_reverse_service")).toEqual([{ texts: ["a", "b"], fromLanguage: "klingon" }]);
    await screen.findByRole("table");
    expect(headerCells()).toEqual(["Original"]);
    expect(bodyRows()).toEqual([["a"], ["b"]]);
  });

  it("two identical lines give two identical rows", async () => {
    const { user } = await setUp();
    await user.type(screen.getByRole("textbox"), "same{Enter}same");
    await user.click(screen.getByRole("button", { name: "Transliterate" }));
    await screen.findByRole("table");
    const rows = bodyRows();
    expect(rows).toHaveLength(2);
    expect(rows[0]).toEqual(rows[1]);
  });

  it("empty text calls nothing; only line feeds call with an empty list and show nothing", async () => {
    const { user } = await setUp();
    await user.click(screen.getByRole("button", { name: "Transliterate" }));
    expect(callsOf("transliterate_service")).toEqual([]);

    await user.type(screen.getByRole("textbox"), "{Enter}{Enter}");
    await user.click(screen.getByRole("button", { name: "Transliterate" }));
    await waitFor(() => expect(callsOf("transliterate_service")).toEqual([{ texts: [] }]));
    expect(screen.queryByRole("table")).not.toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Download" })).not.toBeInTheDocument();
  });

  it("Clear empties text and result; Transliterate after it does nothing", async () => {
    const { user } = await setUp();
    await user.type(screen.getByRole("textbox"), "Moskva");
    await user.click(screen.getByRole("button", { name: "Transliterate" }));
    await screen.findByRole("table");
    await user.click(screen.getByRole("button", { name: "Clear" }));
    expect(screen.queryByRole("table")).not.toBeInTheDocument();
    expect(screen.getByRole("textbox")).toHaveValue("");
    await user.click(screen.getByRole("button", { name: "Transliterate" }));
    expect(callsOf("transliterate_service")).toHaveLength(1);
  });

  it("a rejected language list logs the error, leaves no options and runs from Latin", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { user } = await setUp({
      ...standard,
      list_transliterate_languages: () => {
        throw "transport error: connection refused";
      },
    });
    await waitFor(() => expect(error).toHaveBeenCalledWith("transport error: connection refused"));
    await user.click(screen.getByRole("radio", { name: "To Latin" }));
    await user.click(screen.getByRole("combobox", { name: "Select From Language" }));
    expect(screen.queryAllByRole("option")).toEqual([]);
    await user.keyboard("{Escape}");
    await user.type(screen.getByRole("textbox"), "Moskva");
    await user.click(screen.getByRole("button", { name: "Transliterate" }));
    expect(callsOf("transliterate_service")).toEqual([{ texts: ["Moskva"] }]);
  });

  it("a rejected transliteration logs the error and removes the earlier result", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    let fail = false;
    const { user } = await setUp({
      ...standard,
      transliterate_service: (args) => {
        if (fail) throw "status 13: boom";
        return standard.transliterate_service(args);
      },
    });
    await user.type(screen.getByRole("textbox"), "Moskva");
    await user.click(screen.getByRole("button", { name: "Transliterate" }));
    await screen.findByRole("table");
    fail = true;
    await user.click(screen.getByRole("button", { name: "Transliterate" }));
    await waitFor(() => expect(screen.queryByRole("table")).not.toBeInTheDocument());
    expect(error).toHaveBeenCalledWith("status 13: boom");
    expect(screen.getByRole("textbox")).toHaveValue("Moskva");
  });
});
