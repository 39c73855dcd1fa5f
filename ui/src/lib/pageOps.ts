import { openDialog, readClipboardText, readTextFile, saveDialog, writeTextFile } from "../native";

// Asks for one text file and returns its content, or null when the dialog is cancelled.
// A file that cannot be read rejects: the caller's action stops and nothing changes.
export async function loadTextFromFile(): Promise<string | null> {
  const chosen = await openDialog({
    multiple: false,
    filters: [{ name: "Document", extensions: ["txt"] }],
  });
  const path = Array.isArray(chosen) ? chosen[0] : chosen;
  if (!path) {
    return null;
  }
  return readTextFile(path);
}

// The "… from File" buttons: the chosen file's text replaces the screen's text; a cancelled
// dialog leaves it as it was.
export async function loadFileInto(setText: (text: string) => void): Promise<void> {
  const loaded = await loadTextFromFile();
  if (loaded !== null) setText(loaded);
}

// The clipboard's text, or "" when it holds none.
export async function loadTextFromClipboard(): Promise<string> {
  return (await readClipboardText()) ?? "";
}

// Offers the save dialog with the given default name and writes the text as UTF-8 to the
// chosen path; a cancelled dialog writes nothing.
export async function saveTextAs(defaultPath: string, text: string): Promise<void> {
  const path = await saveDialog({ defaultPath });
  if (!path) {
    return;
  }
  await writeTextFile(path, text);
}

export type ExportService = (text: string) => Promise<void>;

// Every exporting screen offers "output.csv", also for the plain-text summary.
export const exportService: ExportService = (text) => saveTextAs("output.csv", text);
