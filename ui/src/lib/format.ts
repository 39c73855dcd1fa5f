import { formatDuration as formatDurationDf } from "date-fns";

// A count with the locale's digit grouping.
export function formatCount(count: number): string {
  return count.toLocaleString();
}

// Whole seconds in English: "1 second", "125 seconds" (never minutes), "" for 0.
export function formatDuration(seconds: number): string {
  return formatDurationDf({ seconds });
}

// The line under a text tool's result: "Translated 1,024 characters in 3 seconds."
// A duration of 0 is the empty string, so "in" is then followed directly by the full stop.
export function formatRunLine(verb: string, length: number, duration: number): string {
  return `${verb} ${formatCount(length)} characters in ${formatDuration(duration)}.`;
}
