import { forwardRef } from "react";
import { ExclamationCircleIcon } from "@heroicons/react/20/solid";
import { useElapsedSeconds } from "../lib/run";

// A quick answer shows no line: it appears once the work has taken a second.
const SHOWN_AFTER_SECONDS = 1;

// "Translating… 12 s" while a command runs. Only the label is announced; the seconds tick
// silently.
export function BusyLine({ since, label }: { since: number | null; label: string }) {
  const seconds = useElapsedSeconds(since);
  if (since === null || seconds < SHOWN_AFTER_SECONDS) return null;
  return (
    <p role="status" className="text-sm text-ink-secondary" data-testid="busy-line">
      {label}… <span aria-hidden="true">{seconds} s</span>
    </p>
  );
}

// One line saying that the operation failed, with the rejection's text. Brought into view
// when it appears, like a result's heading, hence the scroll margin below the sticky bar.
export const FailureLine = forwardRef<HTMLParagraphElement, { text: string }>(function FailureLine({ text }, ref) {
  return (
    <p
      ref={ref}
      role="alert"
      className="flex scroll-mt-20 items-start gap-x-2 break-words text-sm text-danger-ink sm:max-w-2xl lg:scroll-mt-6"
      data-testid="failure-line"
    >
      <ExclamationCircleIcon aria-hidden="true" className="mt-px h-4 w-4 shrink-0" />
      <span className="min-w-0">{text}</span>
    </p>
  );
});
