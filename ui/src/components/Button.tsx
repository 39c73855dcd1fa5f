import type { ButtonHTMLAttributes } from "react";

export type ButtonIntent = "primary" | "secondary" | "danger";

const intents: Record<ButtonIntent, string> = {
  primary: "bg-brand hover:bg-brand-hover",
  secondary: "bg-neutral hover:bg-neutral-hover",
  danger: "bg-danger hover:bg-danger-hover",
};

const sizes = {
  large: "h-12 w-36 text-base",
};

export interface ButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "type"> {
  intent?: ButtonIntent;
  size?: keyof typeof sizes;
}

// Always type "button": a click never submits the form around it. A long label ("Summarize
// from Clipboard") takes two lines, which the tighter line height keeps clear of the edges.
// Disabled (while the screen's command runs) it is outlined on the light grey, its label still
// readable; the look changes after a short delay, so a quick run does not flicker.
export function Button({ intent = "primary", size = "large", className = "", children, ...rest }: ButtonProps) {
  return (
    <button
      type="button"
      className={`${intents[intent]} ${sizes[size]} rounded-none border border-transparent px-2 font-medium leading-5 text-white disabled:cursor-not-allowed disabled:border-edge disabled:bg-sidebar disabled:text-ink-secondary transition-colors duration-0 disabled:delay-300 ${className}`}
      {...rest}
    >
      {children}
    </button>
  );
}
