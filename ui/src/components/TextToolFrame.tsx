import { forwardRef, type ReactNode } from "react";
import { Button } from "./Button";
import { BusyLine } from "./RunStatus";
import { ButtonRow } from "./ButtonRow";
import { ScreenFrame } from "./ScreenFrame";
import { ResultHeading } from "./ResultHeader";
import { ScreenHeading } from "./ScreenHeading";
import { TextArea } from "./TextArea";

export interface TextToolFrameProps {
  title: string;
  description: string;
  text: string | undefined;
  onTextChange: (text: string) => void;
  // The inputs between the text area and the buttons (language or model selects).
  inputs?: ReactNode;
  // The labels and actions of the three buttons: from the clipboard, from a file, run;
  // a button that starts the command is disabled while it runs.
  buttons: [label: string, onClick: () => void, runs?: boolean][];
  // While the command runs: when it began and what it is ("Translating").
  busy?: { since: number | null; label: string };
  children?: ReactNode;
}

// The shared design of the text tools: heading, text area, inputs, a right-aligned row of
// buttons, and below them the result (the children).
export function TextToolFrame({
  title,
  description,
  text,
  onTextChange,
  inputs,
  buttons,
  busy,
  children,
}: TextToolFrameProps) {
  const running = busy ? busy.since !== null : false;
  return (
    <ScreenFrame>
      <div className="space-y-6 sm:max-w-2xl">
        <ScreenHeading title={title} description={description} />
        <TextArea value={text} onChange={onTextChange} />
        {inputs}
        <ButtonRow>
          {buttons.map(([label, onClick, runs]) => (
            <Button key={label} onClick={onClick} disabled={runs && running}>
              {label}
            </Button>
          ))}
        </ButtonRow>
        {busy && <BusyLine since={busy.since} label={busy.label} />}
      </div>
      {children}
    </ScreenFrame>
  );
}

// The result's heading with its icons, and the count-and-duration line in italics. The ref
// is the heading's, which is brought into view when the result arrives.
export const TextToolResult = forwardRef<
  HTMLHeadingElement,
  {
    title: string;
    line: string;
    actions?: ReactNode;
    className?: string;
    children?: ReactNode;
  }
>(function TextToolResult({ title, line, actions, className = "", children }, headingRef) {
  return (
    <section className={`space-y-4 ${className}`}>
      <ResultHeading ref={headingRef} title={title} />
      <div className="flex items-center justify-between gap-x-4">
        <p className="text-sm italic text-ink-secondary">{line}</p>
        {actions && <div className="flex shrink-0 items-center gap-x-3">{actions}</div>}
      </div>
      {children}
    </section>
  );
});
