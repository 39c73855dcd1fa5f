import type { ReactNode } from "react";

// The right-aligned row of a screen's buttons; on a narrow window they wrap, never overflow.
export function ButtonRow({ children }: { children: ReactNode }) {
  return <div className="flex flex-wrap justify-end gap-4">{children}</div>;
}
