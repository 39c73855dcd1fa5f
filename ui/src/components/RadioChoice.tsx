import * as RadioGroup from "@radix-ui/react-radio-group";

export interface RadioOption {
  id: string;
  label: string;
}

export function RadioChoiceItem({ id, label }: RadioOption) {
  return (
    <div className="flex items-center gap-2">
      <RadioGroup.Item
        id={id}
        value={id}
        className="flex h-[25px] w-[25px] items-center justify-center rounded-full border border-brand-border bg-white outline-none focus-visible:ring-2 focus-visible:ring-brand"
      >
        <RadioGroup.Indicator className="block h-[11px] w-[11px] rounded-full bg-brand-border" />
      </RadioGroup.Item>
      <label htmlFor={id} className="text-[15px] leading-none text-ink">
        {label}
      </label>
    </div>
  );
}

export interface RadioChoiceProps {
  name: string;
  options: RadioOption[];
  defaultValue?: string;
  onValueChange?: (id: string) => void;
}

export function RadioChoice({ name, options, defaultValue, onValueChange }: RadioChoiceProps) {
  return (
    <RadioGroup.Root
      aria-label={name}
      orientation="horizontal"
      defaultValue={defaultValue}
      onValueChange={onValueChange}
      className="flex flex-row items-center gap-6"
    >
      {options.map((option) => (
        <RadioChoiceItem key={option.id} {...option} />
      ))}
    </RadioGroup.Root>
  );
}
