import { formatDuration as formatDurationDf } from "date-fns";

// A count with the locale's digit grouping.
export function formatCount(count: number): string {
  return count.toLocaleString();
}

// Whole seconds in English: "1 second", "125 seconds" (never minutes), "" for 0.
export function formatDuration(seconds: number): string {
  return formatDurationDf({ seconds });
}
