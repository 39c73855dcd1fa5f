export interface TextAreaProps {
  value: string | undefined;
  onChange: (text: string) => void;
  rows?: number;
  label?: string;
}

// The input of the text tools; an absent text shows empty.
export function TextArea({ value, onChange, rows = 8, label = "Text" }: TextAreaProps) {
  return (
    <textarea
      rows={rows}
      aria-label={label}
      value={value ?? ""}
      onChange={(e) => onChange(e.target.value)}
      className="block w-full border border-edge bg-white p-3 text-ink outline-none focus:border-brand-border focus:ring-2 focus:ring-brand"
    />
  );
}
