import type { Language, Transliteration } from "../src/services";

// The eight packs as the service lists them, latin1 among them.
export const PACKS: Language[] = [
  { code: "l1", language: "latin1" },
  { code: "ru", language: "russian" },
  { code: "hy", language: "armenian" },
  { code: "uk", language: "ukranian" },
  { code: "bg", language: "bulgarian" },
  { code: "el", language: "greek" },
  { code: "sr", language: "serbian" },
  { code: "mk", language: "makedonian" },
];

// Stand-in letters per pack: what matters here is which text lands in which column.
export function forwardRow(line: string): Transliteration[] {
  return [
    { code: "original", language: "Original", text: line },
    ...PACKS.map(({ code, language }) => ({ code, language, text: `${code}:${line}` })),
  ];
}

export function reverseRow(line: string, latin: string): Transliteration[] {
  return [
    { code: "original", language: "Original", text: line },
    { code: "la", language: "latin", text: latin },
  ];
}
