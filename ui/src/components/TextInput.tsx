// A one-line input that hands its text, not the event, to onChange.
interface Props {
  id: string;
  type?: string;
  value: string;
  placeholder: string;
  disabled?: boolean;
  onChange: (value: string) => void;
}

export function TextInput({ id, type = 'text', value, placeholder, disabled, onChange }: Props) {
  return (
    <input
      id={id}
      type={type}
      value={value}
      placeholder={placeholder}
      autoComplete="off"
      disabled={disabled}
      onChange={(e) => onChange(e.target.value)}
    />
  );
}
