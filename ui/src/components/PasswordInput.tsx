// A password field whose eye button shows or hides the characters.
import { Eye, EyeOff } from 'lucide-react';
import { TextInput } from './TextInput';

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
      <TextInput id={id} type={shown ? 'text' : 'password'} value={value} placeholder={placeholder} onChange={onChange} />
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
