import { describe, expect, it } from "vitest";
import { exportService, loadTextFromClipboard, loadTextFromFile } from "../src/lib/pageOps";
import { shell } from "./setup";

describe("page operations", () => {
  it("loading from a file asks for one txt document and reads it as text", async () => {
    shell().dialog.open.mockResolvedValue("/home/u/a.txt");
    shell().fs.readTextFile.mockResolvedValue("content");
    await expect(loadTextFromFile()).resolves.toBe("content");
    expect(shell().dialog.open).toHaveBeenCalledWith({
      multiple: false,
      filters: [{ name: "Document", extensions: ["txt"] }],
    });
    expect(shell().fs.readTextFile).toHaveBeenCalledWith("/home/u/a.txt");
  });

  it("a cancelled open dialog reads nothing", async () => {
    shell().dialog.open.mockResolvedValue(null);
    await expect(loadTextFromFile()).resolves.toBeNull();
    expect(shell().fs.readTextFile).not.toHaveBeenCalled();
  });

  it("a file that is not UTF-8 rejects (the action stops)", async () => {
    shell().dialog.open.mockResolvedValue("/bin/ls");
    shell().fs.readTextFile.mockRejectedValue("stream did not contain valid UTF-8");
    await expect(loadTextFromFile()).rejects.toBe("stream did not contain valid UTF-8");
  });

  it.each([
    ["text", "text"],
    [null, ""],
  ])("clipboard %j gives %j", async (held, text) => {
    shell().clipboard.readText.mockResolvedValue(held);
    await expect(loadTextFromClipboard()).resolves.toBe(text);
  });

  it("export writes the text to the chosen path with the Download base folder", async () => {
    shell().dialog.save.mockResolvedValue("/home/u/output.csv");
    await exportService("");
    expect(shell().dialog.save).toHaveBeenCalledWith({ defaultPath: "output.csv" });
    expect(shell().fs.writeFile).toHaveBeenCalledWith("/home/u/output.csv", "", { dir: "Download" });
  });

  it("export with a cancelled save dialog writes nothing", async () => {
    shell().dialog.save.mockResolvedValue(null);
    await exportService("a\n");
    expect(shell().fs.writeFile).not.toHaveBeenCalled();
  });
});
