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

// The clipboard's text, or "" when it holds none.
export async function loadTextFromClipboard(): Promise<string> {
  return (await readClipboardText()) ?? "";
}

export type ExportService = (text: string) => Promise<void>;

// Offers the save dialog with "output.csv"; a cancelled dialog writes nothing.
export const exportService: ExportService = async (text) => {
  const path = await saveDialog({ defaultPath: "output.csv" });
  if (!path) {
    return;
  }
  await writeTextFile(path, text);
};
