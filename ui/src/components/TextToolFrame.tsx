import type { ReactNode } from "react";
import { Button } from "./Button";
import { ButtonRow } from "./ButtonRow";
import { ScreenFrame } from "./ScreenFrame";
import { ScreenHeading } from "./ScreenHeading";
import { TextArea } from "./TextArea";

export interface TextToolFrameProps {
  title: string;
  description: string;
  text: string | undefined;
  onTextChange: (text: string) => void;
  // The inputs between the text area and the buttons (language or model selects).
  inputs?: ReactNode;
  // The labels and actions of the three buttons: from the clipboard, from a file, run.
  buttons: [label: string, onClick: () => void][];
  children?: ReactNode;
}

// The shared design of the text tools: heading, text area, inputs, a right-aligned row of
// buttons, and below them the result (the children).
export function TextToolFrame({ title, description, text, onTextChange, inputs, buttons, children }: TextToolFrameProps) {
  return (
    <ScreenFrame>
      <div className="space-y-6 sm:max-w-2xl">
        <ScreenHeading title={title} description={description} />
        <TextArea value={text} onChange={onTextChange} />
        {inputs}
        <ButtonRow>
          {buttons.map(([label, onClick]) => (
            <Button key={label} onClick={onClick}>
              {label}
            </Button>
          ))}
        </ButtonRow>
      </div>
      {children}
    </ScreenFrame>
  );
}

// The result's heading with its icons, and the count-and-duration line in italics.
export function TextToolResult({
  title,
  line,
  actions,
  className = "",
  children,
}: {
  title: string;
  line: string;
  actions?: ReactNode;
  className?: string;
  children?: ReactNode;
}) {
  return (
    <section className={`space-y-4 ${className}`}>
      <h2 className="text-lg font-medium text-ink">{title}</h2>
      <div className="flex items-center justify-between gap-x-4">
        <p className="text-sm italic text-ink-secondary">{line}</p>
        {actions && <div className="flex shrink-0 items-center gap-x-3">{actions}</div>}
      </div>
      {children}
    </section>
  );
}
