import type { ReactNode } from "react";

// The wrapper of one tool screen. It sits inside the layout's <main>, so it is a plain block.
export function ScreenFrame({ className = "", children }: { className?: string; children?: ReactNode }) {
  return <div className={`space-y-6 ${className}`}>{children}</div>;
}
