import * as Select from "@radix-ui/react-select";
import { CheckIcon, ChevronDownIcon, ChevronUpIcon } from "@heroicons/react/20/solid";

const intents = {
  primary: "border-edge bg-white text-ink focus:border-brand-border focus:ring-brand",
};

const sizes = {
  lg: "h-12 px-4 text-base",
};

export interface DropdownSelectProps {
  placeholder?: string;
  options: string[];
  value?: string;
  defaultValue?: string;
  onValueChange?: (value: string) => void;
  resettable?: boolean;
  intent?: keyof typeof intents;
  size?: keyof typeof sizes;
  className?: string;
  disabled?: boolean;
  id?: string;
}

export const RESET_OPTION = "All";

export function DropdownItem({ value }: { value: string }) {
  return (
    <Select.Item
      value={value}
      className="relative flex cursor-default select-none items-center py-2 pl-8 pr-4 text-ink outline-none data-[highlighted]:bg-brand data-[highlighted]:text-white"
    >
      <Select.ItemIndicator className="absolute left-2 inline-flex items-center">
        <CheckIcon aria-hidden="true" className="h-4 w-4" />
      </Select.ItemIndicator>
      <Select.ItemText>{value}</Select.ItemText>
    </Select.Item>
  );
}

export function DropdownSelect({
  placeholder,
  options,
  value,
  defaultValue,
  onValueChange,
  resettable = true,
  intent = "primary",
  size = "lg",
  className = "",
  disabled,
  id,
}: DropdownSelectProps) {
  return (
    <Select.Root value={value} defaultValue={defaultValue} onValueChange={onValueChange} disabled={disabled}>
      <Select.Trigger
        id={id}
        aria-label={placeholder}
        className={`flex w-full items-center justify-between border outline-none focus:ring-2 data-[disabled]:pointer-events-none data-[disabled]:border-dashed data-[disabled]:bg-sidebar data-[disabled]:text-ink-secondary data-[placeholder]:text-ink-secondary ${intents[intent]} ${sizes[size]} ${className}`}
      >
        <Select.Value placeholder={placeholder} />
        <Select.Icon>
          <ChevronDownIcon aria-hidden="true" className="h-5 w-5 text-ink-secondary" />
        </Select.Icon>
      </Select.Trigger>
      <Select.Portal>
        <Select.Content
          position="popper"
          sideOffset={4}
          className="z-50 max-h-[var(--radix-select-content-available-height)] w-[var(--radix-select-trigger-width)] overflow-hidden border border-edge bg-white font-sans shadow-lg"
        >
          <Select.ScrollUpButton className="flex h-6 items-center justify-center text-ink-secondary">
            <ChevronUpIcon aria-hidden="true" className="h-4 w-4" />
          </Select.ScrollUpButton>
          <Select.Viewport className="py-1">
            {resettable && (
              <>
                <DropdownItem value={RESET_OPTION} />
                <Select.Separator className="my-1 h-px bg-edge" />
              </>
            )}
            {options.map((option) => (
              <DropdownItem key={option} value={option} />
            ))}
          </Select.Viewport>
          <Select.ScrollDownButton className="flex h-6 items-center justify-center text-ink-secondary">
            <ChevronDownIcon aria-hidden="true" className="h-4 w-4" />
          </Select.ScrollDownButton>
        </Select.Content>
      </Select.Portal>
    </Select.Root>
  );
}
