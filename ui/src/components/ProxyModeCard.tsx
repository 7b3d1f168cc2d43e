// The two proxy modes; fixed while a connection runs.
import type { ProxyMode } from '../home/vpnParams';

const MODES: ReadonlyArray<{ mode: ProxyMode; title: string; line: string }> = [
  { mode: 'smart1', title: '智能代理', line: '国外直连 智能代理' },
  { mode: 'smart2', title: '全局代理', line: '所有流量通过代理' },
];

interface Props {
  mode: ProxyMode;
  disabled: boolean;
  onChange: (mode: ProxyMode) => void;
}

export function ProxyModeCard({ mode, disabled, onChange }: Props) {
  return (
    <section className="card home-card mode-card" data-testid="mode-card">
      <h2>代理模式</h2>
      <div className="mode-options">
        {MODES.map((m) => (
          <button
            type="button"
            key={m.mode}
            className={`mode-option${mode === m.mode ? ' chosen' : ''}`}
            data-testid={`mode-${m.mode}`}
            aria-pressed={mode === m.mode}
            disabled={disabled}
            onClick={() => onChange(m.mode)}
          >
            <span className="mode-mark" aria-hidden="true" />
            <span className="mode-text">
              <span className="mode-title">{m.title}</span>
              <span className="mode-line">{m.line}</span>
            </span>
          </button>
        ))}
      </div>
    </section>
  );
}
