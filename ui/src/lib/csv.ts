// The browser build: the plain one expects Node's Buffer, which the web view lacks.
import { stringify } from "csv-stringify/browser/esm/sync";

// Any plain record: the JSON objects the commands return, or rows built on the page.
export type CsvRecord = object;

// Columns come from the first record's keys in their order; an empty list gives "".
// Only "\n" (not a lone "\r") forces quoting, so lines ending in "\r" stay as they are.
function write(records: readonly CsvRecord[], delimiter: string): string {
  if (records.length === 0) {
    return "";
  }
  return stringify([...records], {
    header: true,
    columns: Object.keys(records[0]),
    delimiter,
    record_delimiter: "\n",
    quote_record_delimiter: false,
    cast: {
      object: (value) => JSON.stringify(value),
    },
  });
}

export function toCsv(records: readonly CsvRecord[]): string {
  return write(records, ",");
}

export function toTsv(records: readonly CsvRecord[]): string {
  return write(records, "\t");
}
