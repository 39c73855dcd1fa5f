import { describe, expect, it } from "vitest";
import { buildColumns, buildRows, splitLines } from "../src/screens/transliterateTable";
import { forwardRow, reverseRow } from "./fixtures";

describe("line splitting", () => {
  it.each([
    ["Moskva\n\nKyiv\n", ["Moskva", "Kyiv"]],
    ["\n\n\n", []],
    ["a\r\nb", ["a\r", "b"]],
    ["same\nsame", ["same", "same"]],
    [" \n", [" "]],
  ])("%j → %j", (text, lines) => {
    expect(splitLines(text)).toEqual(lines);
  });
});

describe("columns and rows", () => {
  it("from Latin: Original first, the packs by name, latin1 never", () => {
    const result = [forwardRow("Moskva"), forwardRow("Kyiv")];
    expect(buildColumns(result).map((c) => c.language)).toEqual([
      "Original",
      "armenian",
      "bulgarian",
      "greek",
      "makedonian",
      "russian",
      "serbian",
      "ukranian",
    ]);
    const rows = buildRows(result);
    expect(rows).toHaveLength(2);
    expect(Object.keys(rows[0])).toEqual(["uk", "sr", "ru", "mk", "el", "bg", "hy", "original"]);
    expect(rows[1]).toMatchObject({ original: "Kyiv", ru: "ru:Kyiv" });
    expect(rows[0]).not.toHaveProperty("l1");
  });

  it("to Latin: Original and latin, keys la then original", () => {
    const result = [reverseRow("Москва", "Moskva")];
    expect(buildColumns(result)).toEqual([
      { language: "Original", code: "original" },
      { language: "latin", code: "la" },
    ]);
    expect(buildRows(result)).toEqual([{ la: "Moskva", original: "Москва" }]);
    expect(Object.keys(buildRows(result)[0])).toEqual(["la", "original"]);
  });

  it("a row holding only the original entry gives the single column Original", () => {
    const result = [[{ code: "original", language: "Original", text: "x" }]];
    expect(buildColumns(result)).toEqual([{ language: "Original", code: "original" }]);
    expect(buildRows(result)).toEqual([{ original: "x" }]);
  });

  it("no result rows: only the Original column and no rows", () => {
    expect(buildColumns([])).toEqual([{ language: "Original", code: "original" }]);
    expect(buildRows([])).toEqual([]);
  });

  it("the first entry of a code wins; ties keep the service's order (stable sort)", () => {
    const row = [
      { code: "original", language: "Original", text: "o" },
      { code: "x", language: "same", text: "first" },
      { code: "x", language: "same", text: "second" },
      { code: "y", language: "Another", text: "y" },
    ];
    expect(buildRows([row])[0].x).toBe("first");
    // Capitals sort before lower case: Another, Original, same.
    expect(buildColumns([row]).map((c) => c.code)).toEqual(["original", "y", "x", "x"]);
  });
});
