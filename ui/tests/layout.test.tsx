import { screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { appIcon } from "../src/components/appIcon";
import { tools } from "../src/tools";
import { renderAt } from "./render";
import { shell } from "./setup";

const NAMES = ["Transliterate", "Text Extract", "Entity Recognition", "Translation", "Detect Language", "Summarization"];
const HREFS = ["/transliterate", "/text-extract", "/entity-recognition", "/translation", "/detect-language", "/summarization"];

function fixedSidebar() {
  return within(screen.getByTestId("fixed-sidebar"));
}

describe("page frame", () => {
  it("the tool list drives the navigation in table order, Settings last", () => {
    expect(tools.map((t) => t.name)).toEqual(NAMES);
    expect(tools.map((t) => t.href)).toEqual(HREFS);
    shell().invoke.mockResolvedValue([]);
    renderAt("/");
    const links = fixedSidebar().getAllByRole("link");
    expect(links.map((a) => a.textContent)).toEqual([...NAMES, "Settings"]);
    expect(links.map((a) => a.getAttribute("href"))).toEqual([...HREFS, "/settings"]);
  });

  it("home shows the product title as the one heading and no tool active", () => {
    renderAt("/");
    expect(screen.getAllByRole("heading").filter((h) => h.closest("main"))).toHaveLength(1);
    expect(within(screen.getByRole("main")).getByRole("heading", { level: 1 })).toHaveTextContent("Lexiconhaven");
    expect(fixedSidebar().queryAllByRole("link", { current: "page" })).toEqual([]);
    expect(shell().invoke).not.toHaveBeenCalled();
  });

  it.each([
    ["/transliterate", "Transliterate"],
    ["/translation", "Translation"],
    ["/settings", "Settings"],
  ])("at %s the entry %s is active and no other", async (path, name) => {
    shell().invoke.mockResolvedValue([]);
    renderAt(path);
    const active = fixedSidebar().getAllByRole("link", { current: "page" });
    expect(active.map((a) => a.textContent)).toEqual([name]);
    await waitFor(() => expect(screen.getByRole("main")).toBeInTheDocument());
  });

  it("links are plain anchors, so following one loads the page anew", async () => {
    const { user } = renderAt("/");
    // A router link would cancel the click and navigate in place; a plain anchor lets it through.
    const seen: boolean[] = [];
    const record = (event: MouseEvent) => {
      seen.push(event.defaultPrevented);
      event.preventDefault();
    };
    document.addEventListener("click", record);
    try {
      for (const link of fixedSidebar().getAllByRole("link")) {
        expect(link.tagName).toBe("A");
        await user.click(link);
      }
    } finally {
      document.removeEventListener("click", record);
    }
    expect(seen).toEqual(new Array(7).fill(false));
  });

  it("settings shows a paragraph with the word Settings", () => {
    renderAt("/settings");
    expect(within(screen.getByRole("main")).getByText("Settings").tagName).toBe("P");
  });

  it.each([
    ["/transliterate", "Transliterations"],
    ["/text-extract", "Extract Text"],
    ["/entity-recognition", "Recognize entities"],
    ["/translation", "Translation"],
    ["/detect-language", "Detect Language"],
    ["/summarization", "Summarization"],
  ])("%s shows its screen, headed %j", async (path, heading) => {
    shell().invoke.mockResolvedValue([]);
    renderAt(path);
    expect(within(screen.getByRole("main")).getByRole("heading", { level: 1 })).toHaveTextContent(heading);
    await waitFor(() => expect(screen.getByRole("main")).toBeInTheDocument());
  });

  it("the menu button opens the drawer; Close sidebar and Escape close it", async () => {
    const { user } = renderAt("/");
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Open sidebar" }));
    const drawer = await screen.findByRole("dialog");
    expect(within(drawer).getAllByRole("link").map((a) => a.textContent)).toEqual([...NAMES, "Settings"]);
    await user.click(within(drawer).getByRole("button", { name: "Close sidebar" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).not.toBeInTheDocument());

    await user.click(screen.getByRole("button", { name: "Open sidebar" }));
    await screen.findByRole("dialog");
    await user.keyboard("{Escape}");
    await waitFor(() => expect(screen.queryByRole("dialog")).not.toBeInTheDocument());
  });

  it("each tool has its own icon and every other name gets the gear", () => {
    const icons = NAMES.map(appIcon);
    expect(new Set(icons).size).toBe(6);
    expect(appIcon("Settings")).toBe(appIcon("anything else"));
    expect(icons).not.toContain(appIcon("Settings"));
  });
});
