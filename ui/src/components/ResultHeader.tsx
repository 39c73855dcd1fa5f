import type { ReactNode } from "react";

// A result's heading at the left and its icons (download, then copy, rightmost) at the right.
export function ResultHeader({
  title,
  actions,
  className = "",
}: {
  title: string;
  actions?: ReactNode;
  className?: string;
}) {
  return (
    <div className={`flex items-center justify-between gap-x-4 ${className}`}>
      <h2 className="text-lg font-medium text-ink">{title}</h2>
      {actions && <div className="flex shrink-0 items-center gap-x-3">{actions}</div>}
    </div>
  );
}
