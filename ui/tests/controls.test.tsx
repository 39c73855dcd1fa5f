import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { Button } from "../src/components/Button";
import { CopyButton } from "../src/components/CopyButton";
import { DropdownSelect } from "../src/components/DropdownSelect";
import { BusyLine } from "../src/components/RunStatus";

describe("shared controls", () => {
  it("a resettable select lists All first, then the options in order, and reports the choice", async () => {
    const user = userEvent.setup();
    const onValueChange = vi.fn();
    render(<DropdownSelect placeholder="Filter on entity tag" options={["PER", "LOC"]} onValueChange={onValueChange} />);
    const trigger = screen.getByRole("combobox", { name: "Filter on entity tag" });
    expect(trigger).toHaveTextContent("Filter on entity tag");
    await user.click(trigger);
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["All", "PER", "LOC"]);
    await user.click(screen.getByRole("option", { name: "LOC" }));
    expect(onValueChange).toHaveBeenCalledWith("LOC");
    expect(trigger).toHaveTextContent("LOC");
  });

  it("a controlled select shows its value; not resettable means no All", async () => {
    const user = userEvent.setup();
    render(<DropdownSelect placeholder="Select Model" options={["Bart", "T5"]} value="T5" resettable={false} />);
    const trigger = screen.getByRole("combobox", { name: "Select Model" });
    expect(trigger).toHaveTextContent("T5");
    await user.click(trigger);
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["Bart", "T5"]);
  });

  it("buttons never submit the form around them", () => {
    const onSubmit = vi.fn((e: React.FormEvent) => e.preventDefault());
    render(
      <form onSubmit={onSubmit}>
        <Button>Go</Button>
      </form>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Go" }));
    expect(onSubmit).not.toHaveBeenCalled();
  });

  it("the copy icon shows success for 300 ms after a copy", () => {
    vi.useFakeTimers();
    try {
      vi.spyOn(document, "execCommand").mockReturnValue(true);
      render(<CopyButton text="x" />);
      const button = screen.getByRole("button", { name: "Copy" });
      const icon = () => button.querySelector("svg")!;
      expect(icon()).not.toHaveClass("text-success");
      fireEvent.click(button);
      expect(icon()).toHaveClass("text-success", "scale-125");
      act(() => vi.advanceTimersByTime(299));
      expect(icon()).toHaveClass("text-success");
      act(() => vi.advanceTimersByTime(1));
      expect(icon()).not.toHaveClass("text-success");
    } finally {
      vi.useRealTimers();
    }
  });

  it("the busy line shows nothing for the first second, then what runs and its whole seconds", () => {
    vi.useFakeTimers();
    try {
      const { rerender } = render(<BusyLine since={Date.now()} label="Translating" />);
      act(() => vi.advanceTimersByTime(999));
      expect(screen.queryByRole("status")).not.toBeInTheDocument();
      act(() => vi.advanceTimersByTime(1));
      expect(screen.getByRole("status").textContent).toBe("Translating… 1 s");
      act(() => vi.advanceTimersByTime(11_000));
      expect(screen.getByRole("status").textContent).toBe("Translating… 12 s");
      // The seconds are not announced each time they change: only the label is.
      expect(screen.getByText("12 s")).toHaveAttribute("aria-hidden", "true");
      rerender(<BusyLine since={null} label="Translating" />);
      expect(screen.queryByRole("status")).not.toBeInTheDocument();
    } finally {
      vi.useRealTimers();
    }
  });
});
