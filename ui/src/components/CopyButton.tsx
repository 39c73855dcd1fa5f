import { useEffect, useRef, useState } from "react";
import { ClipboardDocumentIcon } from "@heroicons/react/24/outline";
import { copyToClipboard } from "./clipboard";

export interface CopyButtonProps {
  // The text, or what makes it at the click (a long table's text is made only when copied).
  text: string | (() => string);
  className?: string;
}

export function CopyButton({ text, className = "" }: CopyButtonProps) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();

  useEffect(() => () => clearTimeout(timer.current), []);

  const onClick = () => {
    copyToClipboard(typeof text === "function" ? text() : text);
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), 300);
  };

  return (
    <button
      type="button"
      aria-label="Copy"
      data-copied={copied || undefined}
      onClick={onClick}
      className={`inline-flex shrink-0 items-center text-ink-secondary hover:text-ink ${className}`}
    >
      <ClipboardDocumentIcon
        aria-hidden="true"
        className={`h-5 w-5 transition-transform duration-300 ${copied ? "scale-125 text-success" : ""}`}
      />
    </button>
  );
}
