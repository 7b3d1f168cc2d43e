// A password field whose eye button shows or hides the characters.
import { Eye, EyeOff } from 'lucide-react';

interface Props {
  id: string;
  value: string;
  placeholder: string;
  shown: boolean;
  onChange: (value: string) => void;
  onToggle: () => void;
}

export function PasswordInput({ id, value, placeholder, shown, onChange, onToggle }: Props) {
  return (
    <div className="input-with-action">
      <input
        id={id}
        type={shown ? 'text' : 'password'}
        value={value}
        placeholder={placeholder}
        autoComplete="off"
        onChange={(e) => onChange(e.target.value)}
      />
      <button
        type="button"
        className="icon-button inline-action"
        aria-label={shown ? '隐藏密码' : '显示密码'}
        aria-pressed={shown}
        onClick={onToggle}
      >
        {shown ? <EyeOff size={18} /> : <Eye size={18} />}
      </button>
    </div>
  );
}
