import { describe, expect, it } from "vitest";
import { formatCount, formatDuration } from "../src/lib/format";

const english = new Intl.NumberFormat().resolvedOptions().locale.startsWith("en");

// The page uses the default locale, as the web view has it; these cases are the English one.
describe.skipIf(!english)("count formatting", () => {
  it.each([
    [0, "0"],
    [999, "999"],
    [1000, "1,000"],
    [1234567, "1,234,567"],
  ])("%d → %s", (n, text) => {
    expect(formatCount(n)).toBe(text);
  });
});

describe("duration formatting", () => {
  it.each([
    [0, ""],
    [1, "1 second"],
    [2, "2 seconds"],
    [90, "90 seconds"],
    [125, "125 seconds"],
    [3600, "3600 seconds"],
  ])("%d → %j", (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });
});
