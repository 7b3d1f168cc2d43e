// One large button that opens the plan-purchase page.
import { ChevronRight, Gem, Gauge, Zap } from 'lucide-react';

export function PurchaseCard({ onClick }: { onClick: () => void }) {
  return (
    <button type="button" className="purchase-card" data-testid="purchase-card" onClick={onClick}>
      <span className="purchase-icon">
        <Gem size={20} aria-hidden="true" />
      </span>
      <span className="purchase-text">
        <span className="purchase-title">购买套餐</span>
        <span className="purchase-line">升级至高级套餐，享受极速网络体验</span>
        <span className="purchase-labels">
          <span className="chip">
            <Zap size={12} aria-hidden="true" />
            高速流量
          </span>
          <span className="chip">
            <Gauge size={12} aria-hidden="true" />
            高速节点
          </span>
        </span>
      </span>
      <ChevronRight size={18} aria-hidden="true" className="purchase-arrow" />
    </button>
  );
}
