// One label and its value on a card.
import type { ReactNode } from 'react';

interface Props {
  label: ReactNode;
  rowClass?: string;
  valueClass?: string;
  testId?: string;
  children: ReactNode;
}

export function InfoRow({ label, rowClass, valueClass, testId, children }: Props) {
  return (
    <div className={rowClass ? `info-row ${rowClass}` : 'info-row'}>
      <span className="info-label">{label}</span>
      <span className={valueClass ? `info-value ${valueClass}` : 'info-value'} data-testid={testId}>
        {children}
      </span>
    </div>
  );
}
