import * as Label from "@radix-ui/react-label";
import type { ReactNode } from "react";

export function FieldLabel({ htmlFor, children }: { htmlFor: string; children: ReactNode }) {
  return (
    <Label.Root htmlFor={htmlFor} className="block text-sm font-medium text-ink">
      {children}
    </Label.Root>
  );
}
