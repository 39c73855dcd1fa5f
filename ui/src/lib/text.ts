import upperFirst from "lodash/upperFirst";

// Only the first character is upper-cased ("armenian" → "Armenian"); the rest stays as it is.
export function capitalize(name: string): string {
  return upperFirst(name);
}
