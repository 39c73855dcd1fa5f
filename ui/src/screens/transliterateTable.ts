import sortBy from "lodash/sortBy";
import type { TranslitRow, Transliteration } from "../services";

export interface Column {
  language: string;
  code: string;
}

export type Row = Record<string, string>;

const ORIGINAL: Column = { language: "Original", code: "original" };

// Every non-empty piece between line feeds; a "\r" before a "\n" stays with its line.
export function splitLines(text: string): string[] {
  return text.split("\n").filter((line) => line !== "");
}

// Stable sort by language name in character-code order, so "Original" comes before the
// lower-case pack names; the latin1 pack is never shown.
function sortedEntries(row: TranslitRow): Transliteration[] {
  return sortBy(row, (entry) => entry.language).filter((entry) => entry.code !== "l1");
}

export function buildColumns(result: TranslitRow[]): Column[] {
  const first = result[0] ?? [];
  return [
    ORIGINAL,
    ...sortedEntries(first)
      .filter((entry) => entry.code !== "original")
      .map(({ language, code }) => ({ language, code })),
  ];
}

// Each entry goes in front of the keys gathered so far and an earlier value wins, so the
// key order (the column order of the copied and exported text) is the reverse of the sort.
export function buildRows(result: TranslitRow[]): Row[] {
  return result.map((row) =>
    sortedEntries(row).reduce<Row>((acc, entry) => ({ [entry.code]: entry.text, ...acc }), {}),
  );
}
