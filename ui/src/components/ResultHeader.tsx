import { forwardRef, type ReactNode } from "react";

// A result's heading. It is brought into view when the result arrives; the scroll margin
// keeps it clear of the sticky bar shown below 1024 px.
export const ResultHeading = forwardRef<HTMLHeadingElement, { title: string }>(function ResultHeading(
  { title },
  ref,
) {
  return (
    <h2 ref={ref} className="scroll-mt-20 text-lg font-medium text-ink lg:scroll-mt-6">
      {title}
    </h2>
  );
});

// A result's heading at the left and its icons (download, then copy, rightmost) at the right.
export const ResultHeader = forwardRef<
  HTMLHeadingElement,
  { title: string; actions?: ReactNode; className?: string }
>(function ResultHeader({ title, actions, className = "" }, headingRef) {
  return (
    <div className={`flex items-center justify-between gap-x-4 ${className}`}>
      <ResultHeading ref={headingRef} title={title} />
      {actions && <div className="flex shrink-0 items-center gap-x-3">{actions}</div>}
    </div>
  );
});
