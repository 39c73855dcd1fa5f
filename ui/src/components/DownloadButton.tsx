import type { ButtonHTMLAttributes } from "react";
import { ArrowDownTrayIcon } from "@heroicons/react/24/outline";

export function DownloadButton({ className = "", ...rest }: ButtonHTMLAttributes<HTMLButtonElement>) {
  return (
    <button
      type="button"
      aria-label="Download"
      className={`inline-flex shrink-0 items-center text-ink-secondary hover:text-ink ${className}`}
      {...rest}
    >
      <ArrowDownTrayIcon aria-hidden="true" className="h-5 w-5" />
    </button>
  );
}
